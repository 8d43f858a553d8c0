// Pure pieces of the sync and of pairing: cuts, the sync body, matching, the answer's reader,
// the client id file and the pairing failure table's fallbacks.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "json/json_text.hpp"
#include "link/sync.hpp"
#include "vantle/pairing.hpp"

namespace quorvel::sync_test {
namespace {

namespace fs = std::filesystem;
using link::cut_chars;

TEST(CutChars, TrimsCutsOnCharactersAndTrimsAgain) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  // Trimming comes both before and after the cut. In "abc def" the first 4 characters are "abc "
  // and the second trim leaves "abc"; in "  abc  " the leading blanks go before anything is
  // counted.
  const std::vector<Case> cases{
      {"  abc  ", 10, "abc"},
      {"abc def", 4, "abc"},                      // the blank left at the end of the cut goes
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},  // two characters, four bytes
      {"\u3000 x \u00a0", 5, "x"},                // Unicode white space
      {"   ", 3, ""},
      {"\U0001F600abc", 1, "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_chars(c.text, c.count), c.expected) << c.text;
}

TEST(SyncBody, ChoosesAndCutsTheNameModelAndSystem) {
  using Info = vantle::VantleInfo;
  struct Case {
    const char* what;
    Info info;
    std::string name;
    std::optional<std::string> model;
    std::optional<std::string> os;
  };
  // Blank counts as absent when the name is chosen: "   " gives way to the model " VT-1 ", which
  // is trimmed to "VT-1". The capabilities {"apps"} play no part, and with no texts at all the
  // name is "Vantle" while model and os stay unset.
  const std::vector<Case> cases{
      {"all given", Info{{}, "VT-1", "Den", "OS 2"}, "Den", "VT-1", "OS 2"},
      {"blank name", Info{{}, " VT-1 ", "   ", std::nullopt}, "VT-1", "VT-1", std::nullopt},
      {"nothing", Info{{"apps"}, std::nullopt, std::nullopt, std::nullopt}, "Vantle", std::nullopt,
       std::nullopt},
      {"long texts", Info{{}, std::string(90, 'm'), std::string(130, 'n'), std::string(50, 'o')},
       std::string(120, 'n'), std::string(80, 'm'), std::string(40, 'o')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = link::vantle_sync_body(c.info, {});
    EXPECT_EQ(body.name, c.name);
    EXPECT_EQ(body.model, c.model);
    EXPECT_EQ(body.os, c.os);
  }
  // The hash is of the texts as reported, blanks included.
  auto body = link::vantle_sync_body(Info{{}, " VT-1 ", "   ", std::nullopt}, {});
  const std::optional<std::string> parts[] = {" VT-1 ", "   "};
  EXPECT_EQ(body.vantleInfoHash, vantle::fingerprint_of_parts(parts));
  // With no text reported there is nothing to hash, so the hash is absent and not the hash of an
  // empty list.
  EXPECT_EQ(link::vantle_sync_body(Info{}, {}).vantleInfoHash, std::nullopt);
  // Absent values are written as null and the empty app list as [], so all five fields are in the
  // body whatever the Vantle reports.
  EXPECT_EQ(platform::json::dump_json(cloud::vantle_sync_json(link::vantle_sync_body(Info{}, {}))),
            R"({"name":"Vantle","model":null,"os":null,"vantleInfoHash":null,"apps":[]})");
}

vantle::VantleApp app(std::optional<std::string> package, std::optional<std::string> kind,
                      std::optional<std::string> package_id, std::optional<std::string> version,
                      std::optional<std::int64_t> code) {
  vantle::VantleApp a;
  a.id = "id";
  a.name = "name";
  a.package = std::move(package);
  a.kind = std::move(kind);
  a.packageId = std::move(package_id);
  a.versionName = std::move(version);
  a.versionCode = code;
  return a;
}

// All games go into one team in the order given, which is the order the matches must come out in.
cloud::Library library_of(std::vector<std::pair<std::string, std::string>> games) {
  cloud::LibraryTeam team;
  for (auto& [id, package] : games) {
    cloud::LibraryApp game;
    game.id = id;
    game.packageName = package;
    team.apps.push_back(std::move(game));
  }
  return cloud::Library{{std::move(team)}};
}

TEST(MatchApps, ByTrimmedLowerCasedPackageKeyInLibraryOrder) {
  const std::vector<vantle::VantleApp> apps{
      app("  \u00c9COLE.Game ", std::nullopt, std::nullopt, "   ", 1),
      app("\u00e9cole.game", std::nullopt, std::nullopt, "2", 2),  // same key: the first wins
      app("ignored", "web", "web.one", "w", std::nullopt),         // non-apk: its package id
      app(std::nullopt, std::nullopt, std::nullopt, "x", 9),       // no key at all
      app("I.APP", std::nullopt, std::nullopt, "i", 4),
  };
  const auto library = library_of({{"g-web", "WEB.ONE"},
                                   {"g-ecole", "\u00e9cole.game"},
                                   {"g-none", "ignored"},
                                   {"g-i", "i.app"}});
  // The order is the library's, not that of the apps: "g-web" leads although its app comes third.
  // "g-none" is missing because the package of a "web" app is not its key.
  const std::vector<cloud::SyncedApp> expected{
      {"g-web", std::nullopt, "w"}, {"g-ecole", 1, std::nullopt}, {"g-i", 4, "i"}};
  EXPECT_EQ(link::match_apps_with_library(apps, library), expected);
}

TEST(SyncAnswer, ReadsDefaultsAndRefusesWhatIsWrong) {
  // The smallest answer that is accepted. The unknown field "extra" is passed over, a missing due
  // list reads as empty, and the missing autoUpdate and createdAt read as false and 0.
  auto minimal = cloud::decode_vantle_sync_response(
      R"({"vantle":{"id":"v","name":"n","fingerprint":"f","extra":1}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->due.empty());
  EXPECT_FALSE(minimal->vantle.autoUpdate);
  EXPECT_EQ(minimal->vantle.createdAt, 0);

  struct Bad {
    const char* body;
    const char* error;
  };
  // Each error is a fragment looked for in the decoder's message. A due list may be left out but
  // not be null, createdAt must be a whole number, and a repeated id is refused rather than one of
  // the two being chosen.
  const std::vector<Bad> bad{
      {R"({"due":[]})", "missing field `vantle`"},
      {R"({"vantle":{"id":"v","name":"n","fingerprint":"f"},"due":null})", "null"},
      {R"({"vantle":{"id":"v","name":"n","fingerprint":"f","createdAt":1.5}})", "createdAt"},
      {R"({"vantle":{"id":"v","name":"n","fingerprint":"f"},"due":[{"appId":"a"}]})",
       "missing field `buildId`"},
      {R"({"vantle":{"id":"v","id":"w","name":"n","fingerprint":"f"}})", "duplicate field `id`"},
      {"null", "null"},
  };
  for (const auto& b : bad) {
    auto result = cloud::decode_vantle_sync_response(b.body);
    ASSERT_FALSE(result) << b.body;
    EXPECT_NE(result.error().find(b.error), std::string::npos) << result.error();
  }
}

// Gives each test a fresh folder under /tmp and removes it afterwards. Only root_ exists at the
// start; data_ and legacy_ are just paths until a test or the code under test creates them.
class ClientIdFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to be a writable array, since mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/quorvel-clientid-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    data_ = root_ / "data" / "app";
    legacy_ = root_ / "home" / ".config" / "quorvel";
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before write returns.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_, data_, legacy_;
};

// The id is written through a temporary file of its own, never one whose name another writer
// (a second first pairing) uses too; here the shared name is taken by a link to another file.
TEST_F(ClientIdFile, TheIdIsWrittenThroughATemporaryFileOfItsOwn) {
  // This file is the link's target. A write through the planted "client_id.tmp" would replace
  // "keep", which is how the test would notice it.
  write(root_ / "other", "keep");
  fs::create_directories(data_);
  fs::create_symlink(root_ / "other", data_ / "client_id.tmp");
  const auto made = vantle::read_or_make_client_id(data_, std::nullopt);
  EXPECT_EQ(read(root_ / "other"), "keep");
  // Renaming the planted link into place would leave client_id as a link, so the kind of the file
  // is checked and not only its text.
  EXPECT_FALSE(fs::is_symlink(data_ / "client_id"));
  EXPECT_EQ(read(data_ / "client_id"), made);
  // Apart from the id only the planted link may be left. A temporary file under another name would
  // show up here.
  for (const auto& e : fs::directory_iterator(data_)) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "client_id" || name == "client_id.tmp") << name;
  }
}

TEST_F(ClientIdFile, AKeptIdIsReadAndLeftAsItIs) {
  // The capitals and the line break show what is kept: the id is returned without the break but in
  // its own case, and the file is not rewritten in a normal form.
  const std::string id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  write(data_ / "client_id", id + "\n");
  EXPECT_EQ(vantle::read_or_make_client_id(data_, legacy_), id);
  EXPECT_EQ(read(data_ / "client_id"), id + "\n");
}

TEST_F(ClientIdFile, TheLegacyIdIsAdoptedElseANewOneIsMadePrivately) {
  const std::string legacy = "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}";
  // The data folder's file exists but holds no id, so it must not keep the legacy one from being
  // used. The legacy text is taken over with its braces and replaces the bad file.
  write(data_ / "client_id", "not an id");
  write(legacy_ / "client_id", legacy);
  EXPECT_EQ(vantle::read_or_make_client_id(data_, legacy_), legacy);
  EXPECT_EQ(read(data_ / "client_id"), legacy);

  // The whole tree goes, so the next call has no kept id, no legacy folder and no parent folders,
  // and must create the data folder itself.
  fs::remove_all(root_);
  const auto made = vantle::read_or_make_client_id(data_, std::nullopt);
  EXPECT_TRUE(vantle::is_written_uuid(made));
  EXPECT_EQ(made.size(), 36u);
  // Position 14 follows 8 digits, a hyphen, 4 digits and a hyphen, and holds the UUID's version; 4
  // marks a random one.
  EXPECT_EQ(made[14], '4');
  EXPECT_EQ(made, vantle::read_or_make_client_id(data_, std::nullopt));  // made once
  EXPECT_EQ(read(data_ / "client_id"), made);
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "client_id").c_str(), &st), 0);
  // The mask drops the bits for the kind of file and leaves the permissions: reading and writing
  // for the owner, nothing for others. The folder below adds the owner's right to enter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(data_ / "client_id.tmp"));
}

TEST_F(ClientIdFile, AnUnwritableFolderStillGivesAnId) {
  // data_ is "data/app" under the root, so a plain file named "data" makes it impossible to create
  // the folder. Unlike a folder without write permission, this also stops root.
  write(root_ / "data", "a file where the folder should be");
  const auto made = vantle::read_or_make_client_id(data_, std::nullopt);
  EXPECT_TRUE(vantle::is_written_uuid(made));
}

// Four written forms pass: with hyphens, as 32 bare digits, in braces and with a "urn:uuid:"
// prefix. Capitals are accepted in the digits and in the prefix.
TEST(WrittenUuid, AcceptsTheUsualFormsOnly) {
  for (const char* ok :
       {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "0F1E2D3C4B5A49788695A4B3C2D1E0F9",
        "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", "URN:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"})
    EXPECT_TRUE(vantle::is_written_uuid(ok)) << ok;
  // The third text still has 32 digits and 4 hyphens, 36 characters in all, but its first hyphen
  // has moved to the end, so counting alone is not enough. The others are empty, a digit short,
  // not hexadecimal, or missing the closing brace.
  for (const char* bad :
       {"", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", "0f1e2d3c4b5a-4978-8695-a4b3c2d1e0f9-",
        "g f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"})
    EXPECT_FALSE(vantle::is_written_uuid(bad)) << bad;
}

TEST(PairErrorTable, TransportFailuresKeepTheirWords) {
  // The reason given to the error, "refused", must come out in brackets inside the sentence shown
  // to the user.
  auto unreachable = vantle::pair_error_from_vantle(vantle::VantleError::unreachable("refused"));
  EXPECT_EQ(vantle::pairing_error_code(unreachable), "vantle_unreachable");
  EXPECT_EQ(unreachable.message, "The Vantle could not be reached (refused).");
  auto broken = vantle::pair_error_from_vantle(vantle::VantleError::broken("bad answer"));
  // A broken answer has no pairing code of its own: it becomes the general "error" with the same
  // words the Vantle API gives it. Code and message are compared together.
  EXPECT_EQ(vantle::pairing_error(broken),
            core::coded_error(
                "error", vantle::fmt_vantle_api_error(vantle::VantleError::broken("bad answer"))));
}

}  // namespace
}  // namespace quorvel::sync_test
