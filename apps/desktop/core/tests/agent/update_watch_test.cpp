// The update-watch file: its exact text, the forms and faults its reader meets, the private
// atomic write with a corrupt file kept aside, and the pruning of Vantles no longer paired.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/update_watch.hpp"

namespace quorvel::agent_test {
namespace {

namespace fs = std::filesystem;
using agent::File;
using agent::parse_agent_file;
using agent::read_agent_file;
using agent::serialize_agent_file;
using agent::write_agent_file;

// Checks how the update-watch file becomes text, is read back, written to disk and pruned. The
// first tests compare serialize_agent_file and parse_agent_file with literal text; the later ones
// work on real files inside a TempFolder that goes away with the test. Files are mostly planted
// with put and inspected with slurp, mode_of and names_in, which go round the reader and writer
// under test, so a mistake made alike in both would still show.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorvel-watch-XXXXXX";
    // The returned pointer is to the local array; the path copies the text, so root_ stays valid
    // after the constructor returns.
    root_ = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // program from inside a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& path, std::string_view text) {
  // Opening truncates, so a second put to the same path replaces the whole content. The temporary
  // stream is closed at the end of the statement, so the bytes can be read by the next line of the
  // test.
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must give one.
  // When stat fails, the zeroed struct yields mode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so a folder can be compared with 0700 and a file with 0600
  // directly.
  return st.st_mode & 0777;
}

// Every name in the folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out.push_back(entry.path().filename().string());
  // Directory order is unspecified. Sorted, "update-watch.json" comes before any longer name that
  // starts with it, which is why the tests below find the copy at names[1].
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateWatchFile, AUserWithoutVantlesIsFourExactLines) {
  // Exact text matters here: two-space indent, an empty map on one line, and no line break after
  // the last brace. A missing user is written as null, not left out.
  EXPECT_EQ(serialize_agent_file(File{"u", {}}), "{\n  \"userId\": \"u\",\n  \"vantles\": {}\n}");
  EXPECT_EQ(serialize_agent_file(File{}), "{\n  \"userId\": null,\n  \"vantles\": {}\n}");
}

TEST(UpdateWatchFile, KeysAreWrittenInByteOrderAndReadBackEqual) {
  File file{"user-\"1\"\n", {}};
  // Both levels are filled out of order on purpose: fp-b before fp-a, and app-2 before app-1. The
  // expected text has them sorted.
  file.vantles["fp-b"] = {{"app-2:beta", "b-9"}, {"app-1:main", "b-1"}};
  file.vantles["fp-a"] = {{"\xc3\xa9t\xc3\xa9:main", "b-\x01"}};
  file.vantles["fp-c"] = {};
  const std::string text = serialize_agent_file(file);
  EXPECT_EQ(text,
            "{\n"
            "  \"userId\": \"user-\\\"1\\\"\\n\",\n"
            "  \"vantles\": {\n"
            "    \"fp-a\": {\n"
            "      \"\xc3\xa9t\xc3\xa9:main\": \"b-\\u0001\"\n"
            "    },\n"
            "    \"fp-b\": {\n"
            "      \"app-1:main\": \"b-1\",\n"
            "      \"app-2:beta\": \"b-9\"\n"
            "    },\n"
            "    \"fp-c\": {}\n"
            "  }\n"
            "}");
  EXPECT_EQ(parse_agent_file(text), file);
}

TEST(UpdateWatchFile, ReadsEveryAcceptedFormAndRefusesTheRest) {
  File fp_one{std::nullopt, {{"fp", {{"a:main", "b1"}}}}};
  File user_only{"u", {}};
  struct Case {
    std::string name;
    std::string text;
    std::optional<File> expected;
  };
  // Duplicates are treated by level. A repeated userId or vantles member refuses the whole text, a
  // repeated fingerprint or game key lets the later one win, and an unknown member may repeat
  // freely. A repeated fingerprint is replaced, not merged, so old:main is gone from the result.
  // Null is accepted for the user but not for vantles or a build.
  const std::vector<Case> cases = {
      {"no user", R"({"vantles":{"fp":{"a:main":"b1"}}})", fp_one},
      {"null user", R"({"userId":null,"vantles":{"fp":{"a:main":"b1"}}})", fp_one},
      {"no vantles", R"({"userId":"u"})", user_only},
      {"empty object", "{}", File{}},
      {"other members skipped", R"({"x":{"y":[1,{"z":null}]},"userId":"u","x":2})", user_only},
      {"later game key wins", R"({"vantles":{"fp":{"a:main":"b0","a:main":"b1"}}})", fp_one},
      {"later fingerprint wins whole",
       R"({"vantles":{"fp":{"old:main":"b0"},"fp":{"a:main":"b1"}}})", fp_one},
      {"array form", R"(["u",{}])", user_only},
      {"array without vantles", R"(["u"])", user_only},
      {"array with null user", R"([null,{"fp":{"a:main":"b1"}}])", fp_one},
      {"white space around", " \n{\"userId\":\"u\"}\n\t", user_only},
      {"empty text", "", std::nullopt},
      {"cut short", R"({"userId":"u")", std::nullopt},
      {"user twice", R"({"userId":"u","userId":"v"})", std::nullopt},
      {"vantles twice", R"({"vantles":{},"vantles":{}})", std::nullopt},
      {"user not a text", R"({"userId":5})", std::nullopt},
      {"vantles null", R"({"vantles":null})", std::nullopt},
      {"vantles a list", R"({"vantles":[]})", std::nullopt},
      {"a Vantle not an object", R"({"vantles":{"fp":"b1"}})", std::nullopt},
      {"a build not a text", R"({"vantles":{"fp":{"a:main":1}}})", std::nullopt},
      {"a build null", R"({"vantles":{"fp":{"a:main":null}}})", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"array too long", R"(["u",{},1])", std::nullopt},
      {"array with a bad user", R"([1,{}])", std::nullopt},
      {"a bare text", R"("u")", std::nullopt},
      {"trailing value", R"({"userId":"u"}{})", std::nullopt},
      {"trailing word", R"({"userId":"u"} x)", std::nullopt},
      {"not UTF-8", "{\"userId\":\"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_agent_file(c.text), c.expected) << c.name;
}

TEST(UpdateWatchFile, AnythingThatDoesNotReadIsTheEmptyFile) {
  TempFolder t;
  EXPECT_EQ(read_agent_file(t.root() / "missing.json"), File{});
  fs::create_directory(t.root() / "folder.json");
  EXPECT_EQ(read_agent_file(t.root() / "folder.json"), File{});
  // Refused although both values are the same, so the reader must give the empty file and not the
  // user "u".
  put(t.root() / "bad.json", R"({"userId":"u","userId":"u"})");
  EXPECT_EQ(read_agent_file(t.root() / "bad.json"), File{});
  put(t.root() / "good.json", R"({"userId":"u"})");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(read_agent_file(t.root() / "good.json"), (File{"u", {}}));
}

TEST(UpdateWatchFile, TheWriteMakesAPrivateFolderAndFileAndLeavesNoTemporaryFile) {
  TempFolder t;
  // Two levels are missing below the root, so the write has to create both, and the mode of each
  // is checked.
  const fs::path folder = t.root() / "data" / "app.quorvel.desktop";
  const fs::path path = folder / "update-watch.json";
  const File file{"u", {{"fp", {{"a:main", "b1"}}}}};
  ASSERT_TRUE(write_agent_file(path, file));
  EXPECT_EQ(mode_of(t.root() / "data"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(slurp(path), serialize_agent_file(file));
  // The second write meets an existing, readable file: it is replaced, and the single name left
  // shows neither a temporary file nor a copy kept aside.
  ASSERT_TRUE(write_agent_file(path, File{"v", {}}));
  EXPECT_EQ(read_agent_file(path), (File{"v", {}}));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"update-watch.json"});
}

TEST(UpdateWatchFile, ACorruptFileIsCopiedAsideBeforeItIsReplaced) {
  TempFolder t;
  const fs::path path = t.root() / "update-watch.json";
  // Cut off in the middle of a value, so the text cannot be parsed and the writer must keep it
  // before replacing it.
  put(path, "{\"userId\": \"u\", \"vantles\": {\"fp\": ");
  ASSERT_TRUE(write_agent_file(path, File{"u", {}}));
  const auto names = names_in(t.root());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].starts_with("update-watch.json.corrupt-")) << names[1];
  EXPECT_EQ(slurp(t.root() / names[1]), "{\"userId\": \"u\", \"vantles\": {\"fp\": ");
  // put does not set a mode itself, so the private mode on the copy is the writer's doing.
  EXPECT_EQ(mode_of(t.root() / names[1]), 0600u);
  EXPECT_EQ(read_agent_file(path), (File{"u", {}}));

  // A file that reads, of any user, is simply replaced.
  ASSERT_TRUE(write_agent_file(path, File{"v", {}}));
  // Still the two names from before: replacing a readable file of user "u" with one of user "v"
  // adds no further copy.
  EXPECT_EQ(names_in(t.root()).size(), 2u);
}

TEST(UpdateWatchFile, AFileOverTheLimitIsNotReadAndIsMovedAsideWhole) {
  TempFolder t;
  const fs::path path = t.root() / "update-watch.json";
  const std::string head = R"({"userId":"u","vantles":{}})";
  // Valid all the same: white space after the value.
  put(path, head + std::string(agent::kMaxWatchFileBytes + 1 - head.size(), ' '));
  // One byte over the limit. The text would parse, so the empty result comes from the size alone.
  EXPECT_EQ(read_agent_file(path), File{});

  ASSERT_TRUE(write_agent_file(path, File{"v", {}}));
  const auto names = names_in(t.root());
  ASSERT_EQ(names.size(), 2u);
  ASSERT_TRUE(names[1].starts_with("update-watch.json.corrupt-")) << names[1];
  // The full size proves that the file set aside was not cut at the limit.
  EXPECT_EQ(fs::file_size(t.root() / names[1]), agent::kMaxWatchFileBytes + 1);
  EXPECT_EQ(read_agent_file(path), (File{"v", {}}));

  // At the limit it still reads.
  put(path, head + std::string(agent::kMaxWatchFileBytes - head.size(), ' '));
  EXPECT_EQ(read_agent_file(path), (File{"u", {}}));
}

TEST(UpdateWatchFile, AFailedWriteGivesItsErrorAndLeavesNoTemporaryFile) {
  TempFolder t;
  // A folder that is not empty cannot be renamed over.
  const fs::path path = t.root() / "update-watch.json";
  // A folder under the file's own name lets the earlier steps succeed and makes the final
  // replacement fail, which is when a temporary file could be left behind.
  fs::create_directory(path);
  put(path / "inside", "x");
  const auto written = write_agent_file(path, File{"u", {}});
  ASSERT_FALSE(written);
  EXPECT_EQ(names_in(t.root()), std::vector<std::string>{"update-watch.json"});
  EXPECT_EQ(slurp(path / "inside"), "x");

  // A folder in the place of the data folder fails the folder step.
  put(t.root() / "plain", "x");
  // "plain" is a regular file, so no folder can be made or used at that path.
  EXPECT_FALSE(write_agent_file(t.root() / "plain" / "update-watch.json", File{}));
}

TEST(UpdateWatchFile, PruningDropsUnpairedVantlesAndWritesOnlyWhenOneWent) {
  TempFolder t;
  const fs::path path = t.root() / "update-watch.json";
  put(path, R"({"vantles":{"gone":{"a:main":"b1"},"kept":{"a:main":"b2"}}})");
  // The second argument lists the fingerprints to keep. The result tells whether an entry was
  // dropped: "gone" is not listed, so it is true.
  EXPECT_EQ(agent::prune_agent_file(path, {"kept"}), true);
  // The user id is written as read: none.
  EXPECT_EQ(slurp(path), serialize_agent_file(File{std::nullopt, {{"kept", {{"a:main", "b2"}}}}}));
  // Nothing is left to drop, so the same call now gives false.
  EXPECT_EQ(agent::prune_agent_file(path, {"kept"}), false);

  // A file that does not read loses nothing and is not rewritten.
  put(path, "not json");
  // Even with an empty list of paired Vantles, which would drop every entry of a readable file,
  // the text stays and no copy is set aside.
  EXPECT_EQ(agent::prune_agent_file(path, {}), false);
  EXPECT_EQ(slurp(path), "not json");
  EXPECT_EQ(names_in(t.root()), std::vector<std::string>{"update-watch.json"});
}

}  // namespace
}  // namespace quorvel::agent_test
