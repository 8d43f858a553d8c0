// Installing a verified package over an executable: the file is replaced whole and atomically,
// with mode 0755, also while it runs; a folder that cannot be written, a refusal of the system
// and any other fault leave the old file as it was and no temporary file behind.
#include "updater/package.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "updater_support.hpp"

namespace quorvel::platform::updater {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A key pair and a package signed with it, made once for the whole suite.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TempDir>();
    auto minisign_key = test::make_minisign_key(keys_->path(), "key");
    key_ = *decode_public_key(minisign_key.public_base64());
    package_ = "#!/bin/sh\necho new version\n";
    test::write_file(*keys_ / "package", package_);
    signature_ = test::base64(test::minisign_sign(minisign_key, *keys_ / "package"));
  }
  static void TearDownTestSuite() { keys_.reset(); }

  static VerifiedPackage verified() { return *verify_package(package_, signature_, key_); }

  // An executable with the old content, mode 0700.
  fs::path old_executable(const TempDir& dir) {
    fs::path exe = dir / "quorvel";
    test::write_file(exe, kOld);
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }

  // Everything in the folder but the executable.
  static std::vector<std::string> leftovers(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename() != "quorvel") names.push_back(entry.path().filename());
    }
    return names;
  }

  static constexpr std::string_view kOld = "#!/bin/sh\necho old version\n";
  static std::unique_ptr<TempDir> keys_;
  static PublicKey key_;
  static std::string package_;
  static std::string signature_;
};

std::unique_ptr<TempDir> PackageTest::keys_;
PublicKey PackageTest::key_;
std::string PackageTest::package_;
std::string PackageTest::signature_;

TEST_F(PackageTest, ReplacesTheExecutableWithModeRwxrxrxWhateverTheUmask) {
  TempDir dir;
  const fs::path exe = old_executable(dir);
  const ::mode_t old_mask = ::umask(077);
  auto installed = install_package(verified(), exe);
  ::umask(old_mask);
  ASSERT_TRUE(installed) << installed.error().description;
  EXPECT_EQ(test::read_file(exe), package_);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_F(PackageTest, ReplacesAnExecutableWhileItRuns) {
  TempDir dir;
  const fs::path exe = dir / "quorvel";
  fs::copy_file("/bin/sleep", exe);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(exe.c_str(), "quorvel", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child runs the copy, so writing into the file itself would fail (ETXTBSY).
  const fs::path image = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    if (fs::read_symlink(image, ec) == exe) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto installed = install_package(verified(), exe);
  EXPECT_TRUE(installed) << installed.error().description;
  EXPECT_EQ(test::read_file(exe), package_);
  // The running process keeps its old image.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(fs::read_symlink(image).string(), exe.string() + " (deleted)");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Runs `work` on a thread of its own in a mount namespace of its own, where `folder` is
// mounted read-only; false when this system does not allow it (no CAP_SYS_ADMIN).
bool with_read_only_folder(const fs::path& folder, const std::function<void()>& work) {
  bool mounted = false;
  std::thread thread([&] {
    // Only this thread moves to the new namespace; the mount goes away with it.
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return;
    mounted = true;
    work();
  });
  thread.join();
  return mounted;
}

// Runs `work` where `folder` may not be written: its write permission removed, and for root, on
// a thread of its own that has become another user (only this thread; the credentials go away
// with it). False when that cannot be done here.
bool with_unwritable_folder(const fs::path& folder, const std::function<void()>& work) {
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  bool switched = ::geteuid() != 0;
  if (switched) {
    work();
  } else {
    std::thread thread([&] {
      // The raw call changes this thread only; glibc's wrapper would change every thread.
      constexpr uid_t kNobody = 65534;
      if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
          ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0)
        return;
      switched = true;
      work();
    });
    thread.join();
  }
  fs::permissions(folder, fs::perms::owner_all);
  return switched;
}

// A read-only file system is read_only; a folder this user may not write (the usual case of a
// program installed for the whole system) is a refusal.
TEST_F(PackageTest, AFolderThatCannotBeWrittenFailsTheInstallByItsCause) {
  struct Case {
    const char* name;
    bool (*within)(const fs::path&, const std::function<void()>&);
    ErrorKind kind;
    FailureReason reason;
  };
  const Case cases[] = {
      {"read-only file system", with_read_only_folder, ErrorKind::read_only,
       FailureReason::read_only},
      {"folder this user may not write", with_unwritable_folder, ErrorKind::permission,
       FailureReason::permission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path exe = old_executable(dir);
    std::expected<void, Error> installed;
    if (!c.within(dir.path(), [&] { installed = install_package(verified(), exe); })) {
      std::cout << "not made here: " << c.name << "\n";
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, c.kind) << installed.error().description;
    EXPECT_EQ(failure_reason(installed.error()), c.reason);
    EXPECT_NE(installed.error().description.find(dir.path().string()), std::string::npos)
        << installed.error().description;
    EXPECT_EQ(test::read_file(exe), kOld);
    EXPECT_TRUE(leftovers(dir).empty());
  }
}

// Sets or clears the immutable flag; false when the file system or the user cannot.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(PackageTest, AnExecutableTheSystemWillNotLetGoIsPermission) {
  TempDir dir;
  const fs::path exe = old_executable(dir);
  if (!set_immutable(exe, true)) GTEST_SKIP() << "no immutable files here";
  auto installed = install_package(verified(), exe);
  set_immutable(exe, false);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, ErrorKind::permission) << installed.error().description;
  EXPECT_EQ(failure_reason(installed.error()), FailureReason::permission);
  EXPECT_EQ(test::read_file(exe), kOld);
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_F(PackageTest, OtherFaultsAreOtherAndLeaveNothingBehind) {
  TempDir dir;
  // A folder where the executable should be: the rename cannot replace it.
  fs::create_directory(dir / "quorvel");
  auto installed = install_package(verified(), dir / "quorvel");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, ErrorKind::file) << installed.error().description;
  EXPECT_EQ(failure_reason(installed.error()), FailureReason::other);
  EXPECT_TRUE(fs::is_directory(dir / "quorvel"));
  EXPECT_TRUE(leftovers(dir).empty());

  // A folder that does not exist.
  installed = install_package(verified(), dir / "missing" / "quorvel");
  ASSERT_FALSE(installed);
  EXPECT_EQ(failure_reason(installed.error()), FailureReason::other)
      << installed.error().description;
}

TEST_F(PackageTest, OnlyBytesThatMatchTheSignatureBecomeAPackage) {
  std::string tampered = package_;
  tampered[3] ^= 0x20;
  for (const auto& [bytes, signature] :
       {std::pair{tampered, signature_}, std::pair{package_, std::string("bm90IGEgc2lnbmF0dXJl")},
        std::pair{package_, std::string("%%%")}}) {
    auto package = verify_package(bytes, signature, key_);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error().kind, ErrorKind::signature) << package.error().description;
    EXPECT_EQ(failure_reason(package.error()), FailureReason::signature);
  }
  auto package = verify_package(package_, signature_, key_);
  ASSERT_TRUE(package) << package.error().description;
  EXPECT_EQ(package->bytes(), package_);
}

}  // namespace
}  // namespace quorvel::platform::updater
