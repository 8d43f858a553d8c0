/*
 * Checks the client id that a pairing sends, the forms of UUID that are accepted, and how a
 * Vantle's failure becomes a pairing error. read_or_make_client_id prefers a valid id in the data
 * folder, then one in the legacy folder, and makes a new one last. Whichever it settles on is
 * written to the data folder if that can be done, so later calls give the same id. The file tests
 * use a temporary folder for each test.
 */
#include "vantle/pairing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace quorvel::vantle {
namespace {

namespace fs = std::filesystem;

class ClientIdFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the paths are set here and no folder is made, so a test starts from a first run unless
    // it writes something itself.
    data_ = root_ / "data" / "app";
    legacy_ = root_ / "home" / ".config" / "quorvel";
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // temp_ must stay declared before root_: members are initialized in the order of declaration,
  // and root_ takes its path from temp_.
  testing::TempDir temp_{"quorvel-clientid"};
  fs::path root_ = temp_.path();
  fs::path data_, legacy_;
};

// The id is written through a temporary file of its own, never one whose name another writer
// (a second first pairing) uses too; here the shared name is taken by a link to another file.
TEST_F(ClientIdFile, TheIdIsWrittenThroughATemporaryFileOfItsOwn) {
  // Writing through the link would replace "keep" with the id, and renaming the link into place
  // would leave client_id as a link. The checks below rule out both.
  write(root_ / "other", "keep");
  fs::create_directories(data_);
  fs::create_symlink(root_ / "other", data_ / "client_id.tmp");
  const auto made = vantle::read_or_make_client_id(data_, std::nullopt);
  EXPECT_EQ(read(root_ / "other"), "keep");
  EXPECT_FALSE(fs::is_symlink(data_ / "client_id"));
  EXPECT_EQ(read(data_ / "client_id"), made);
  // The planted link may remain, but no other temporary file may be left behind.
  for (const auto& e : fs::directory_iterator(data_)) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "client_id" || name == "client_id.tmp") << name;
  }
}

TEST_F(ClientIdFile, AKeptIdIsReadAndLeftAsItIs) {
  // Upper case letters and a final newline are both accepted. The newline is cut from the returned
  // id, yet the file is not rewritten.
  const std::string id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  write(data_ / "client_id", id + "\n");
  EXPECT_EQ(read_or_make_client_id(data_, legacy_), id);
  EXPECT_EQ(read(data_ / "client_id"), id + "\n");
}

// The kept file holds no valid id, so the legacy one is taken over exactly as written, braces
// included, and replaces the bad text.
TEST_F(ClientIdFile, TheLegacyIdIsAdoptedElseANewOneIsMadePrivately) {
  const std::string legacy = "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}";
  write(data_ / "client_id", "not an id");
  write(legacy_ / "client_id", legacy);
  EXPECT_EQ(read_or_make_client_id(data_, legacy_), legacy);
  EXPECT_EQ(read(data_ / "client_id"), legacy);

  // Removing the whole root takes the legacy id away too, so the next call has to make a new one.
  fs::remove_all(root_);
  const auto made = read_or_make_client_id(data_, std::nullopt);
  EXPECT_TRUE(is_written_uuid(made));
  EXPECT_EQ(made.size(), 36u);
  // In the 8-4-4-4-12 form the third group starts at index 8 + 1 + 4 + 1 = 14, and its first digit
  // is the UUID version.
  EXPECT_EQ(made[14], '4');
  EXPECT_EQ(made, read_or_make_client_id(data_, std::nullopt));  // made once
  EXPECT_EQ(read(data_ / "client_id"), made);
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "client_id").c_str(), &st), 0);
  // The mask keeps only the permission bits. The file must be open to its owner alone, and so must
  // the folder, checked below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(data_ / "client_id.tmp"));
}

// Two first pairings at once (here several, in rounds, to meet the race) all send the id that
// is kept.
TEST_F(ClientIdFile, FirstPairingsAtOnceShareTheKeptId) {
  constexpr int kRounds = 20;
  constexpr int kPairings = 4;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path data = root_ / ("round-" + std::to_string(round));
    std::vector<std::string> ids(kPairings);
    // Holds the threads back until all four have arrived, so that their calls overlap as much as
    // possible.
    std::barrier start(kPairings);
    std::vector<std::thread> pairings;
    for (int i = 0; i < kPairings; ++i) {
      // `i` is captured by value because the loop goes on changing it. The vector has its full
      // size beforehand, so the threads write to separate elements and nothing is moved under
      // them.
      pairings.emplace_back([&, i] {
        start.arrive_and_wait();
        ids[i] = read_or_make_client_id(data, std::nullopt);
      });
    }
    for (auto& t : pairings) t.join();
    for (const auto& id : ids) ASSERT_EQ(id, read(data / "client_id")) << "round " << round;
  }
}

TEST_F(ClientIdFile, AnUnwritableFolderStillGivesAnId) {
  // A plain file at "data" makes it impossible to create "data/app". Pairing must still get a
  // valid id, even though it cannot be kept.
  write(root_ / "data", "a file where the folder should be");
  const auto made = read_or_make_client_id(data_, std::nullopt);
  EXPECT_TRUE(is_written_uuid(made));
}

// Hyphens, braces and the urn prefix are optional, and case does not matter. The refused texts
// include one that is a digit short, one with misplaced hyphens and one whose brace is never
// closed.
TEST(WrittenUuid, AcceptsTheUsualFormsOnly) {
  for (const char* ok :
       {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "0F1E2D3C4B5A49788695A4B3C2D1E0F9",
        "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", "URN:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"})
    EXPECT_TRUE(is_written_uuid(ok)) << ok;
  for (const char* bad :
       {"", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", "0f1e2d3c4b5a-4978-8695-a4b3c2d1e0f9-",
        "g f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"})
    EXPECT_FALSE(is_written_uuid(bad)) << bad;
}

// An unreachable Vantle has a code of its own. A broken answer falls under the general "error"
// code, with the same text that fmt_vantle_api_error gives.
TEST(PairErrorTable, TransportFailuresKeepTheirWords) {
  auto unreachable = pair_error_from_vantle(VantleError::unreachable("refused"));
  EXPECT_EQ(pairing_error_code(unreachable), "vantle_unreachable");
  EXPECT_EQ(unreachable.message, "The Vantle could not be reached (refused).");
  auto broken = pair_error_from_vantle(VantleError::broken("bad answer"));
  EXPECT_EQ(pairing_error(broken),
            core::coded_error("error", fmt_vantle_api_error(VantleError::broken("bad answer"))));
}

}  // namespace
}  // namespace quorvel::vantle
