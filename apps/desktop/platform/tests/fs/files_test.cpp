/*
 * Exercises the private-folder, replace and bounded-read functions against a real file system.
 * Each test gets a fresh fixture with its own temporary folder and builds its paths below root_,
 * so tests share no files. Modes and leftovers are checked through stat and std::filesystem,
 * independently of the functions under test.
 */
#include "fs/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.hpp"

namespace quorvel::platform::fs {
namespace {

namespace stdfs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void write(const stdfs::path& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the code under test opens it.
    std::ofstream(path, std::ios::binary) << text;
  }
  static unsigned mode_of(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  ::quorvel::testing::TempDir temp_{"quorvel-files"};
  // Initialised from temp_, so it must stay declared after it.
  stdfs::path root_ = temp_.path();
};

TEST_F(Files, PrivateFolderMakesEachMissingParent0700) {
  // Under umask 022 a plain mkdir with mode 0777 gives 0755, so seeing 0700 shows that the mode
  // was asked for. The umask is process-wide and is not restored here.
  const auto folder = root_ / "a" / "b" / "c";
  ::umask(022);
  ASSERT_TRUE(make_private_folder(folder));
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // An existing folder is left as it is.
  stdfs::permissions(folder, stdfs::perms::owner_all | stdfs::perms::group_read);
  ASSERT_TRUE(make_private_folder(folder));
  EXPECT_EQ(mode_of(folder), 0740u);
}

TEST_F(Files, PrivateFolderFailsUnderOrOnAFile) {
  write(root_ / "file", "x");
  EXPECT_FALSE(make_private_folder(root_ / "file"));
  EXPECT_FALSE(make_private_folder(root_ / "file" / "below"));
}

TEST_F(Files, ReplaceLeavesOnlyTheNewFileWithItsMode) {
  const auto path = root_ / "state.json";
  write(path, "old");
  ASSERT_TRUE(replace_file(path, "new"));
  EXPECT_EQ(read_regular_file(path, 100), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(stdfs::exists(root_ / "state.json.tmp"));

  ASSERT_TRUE(replace_file(root_ / "entry.desktop", "[Desktop Entry]\n", 0644));
  EXPECT_EQ(mode_of(root_ / "entry.desktop"), 0644u);
}

TEST_F(Files, AFailedReplaceKeepsTheOldFileAndNoSibling) {
  // A folder in the file's place: the rename fails after the sibling was written.
  stdfs::create_directories(root_ / "taken" / "inside");
  EXPECT_FALSE(replace_file(root_ / "taken", "new"));
  EXPECT_TRUE(stdfs::is_directory(root_ / "taken" / "inside"));
  EXPECT_FALSE(stdfs::exists(root_ / "taken.tmp"));
  EXPECT_FALSE(replace_file(root_ / "missing" / "file", "new"));
}

TEST_F(Files, OnlySmallRegularFilesAreRead) {
  // A FIFO with no writer would block a plain open.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_regular_file(root_ / "fifo", 100));
  stdfs::create_directories(root_ / "folder");
  EXPECT_FALSE(read_regular_file(root_ / "folder", 100));
  // 101 bytes against a limit of 100 is refused, not cut short. With a limit of 101 the same file
  // is read whole, so the limit is inclusive.
  write(root_ / "big", std::string(101, 'x'));
  EXPECT_FALSE(read_regular_file(root_ / "big", 100));
  EXPECT_EQ(read_regular_file(root_ / "big", 101), std::string(101, 'x'));
  write(root_ / "ok", "token");
  stdfs::create_symlink(root_ / "ok", root_ / "link");
  EXPECT_EQ(read_regular_file(root_ / "link", 100), "token");
  EXPECT_FALSE(read_regular_file(root_ / "missing", 100));
}

}  // namespace
}  // namespace quorvel::platform::fs
