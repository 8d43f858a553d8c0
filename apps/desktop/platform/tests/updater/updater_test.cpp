// The update facility against the fake download origin on loopback: checking the feed,
// downloading with its callbacks, caps and time-out, and the whole download, signature check and
// install over a copy of an executable in a temporary folder.
#include "updater/updater.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "fake_site.hpp"
#include "runtime/runtime.hpp"
#include "updater_support.hpp"

namespace quorvel::platform::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::FakeFile;
using quorvel::testing::FakeSite;
using test::TempDir;

// Drives the updater from feed to installed file over real HTTP on loopback. A test publishes a
// package and a feed on its own site, builds an updater from config(), then runs its coroutines on
// the worker threads while the test thread blocks for the result. Most paths go publish, make,
// pending, then download or download_and_install, with a Seen collecting the callbacks. The key
// pairs are shared by the whole suite, while the site and threads belong to a single test.
constexpr const char* kFeedPath = "/desktop/updater.json";

// Worker threads for the facility's requests; outlives every updater of a test.
class IoThreads {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued, so the threads stay
  // ready between calls. The threads start in the body, once io_ and guard_ are both built.
  IoThreads() : guard_(io_.get_executor()) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even when timers or sockets are still pending, where dropping the
  // guard alone would wait for them. Joining is required, since destroying a joinable std::thread
  // ends the process.
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Blocks the calling thread until the coroutine ends. The strand keeps its steps from
  // overlapping although three threads serve io_, and get() rethrows an exception that escaped it.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(work), asio::use_future);
    // A hang aborts the process instead of failing the test, because returning would destroy
    // locals such as Seen that the coroutine may still be using.
    if (future.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "test hung\n");
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// What the download callbacks saw, in order.
struct Seen {
  std::mutex mutex;
  // Each entry is the byte count of one callback and the total it was told, which is empty when
  // the server announced no length.
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  int finished = 0;
  // Taken when the finish callback runs. If it equals chunks.size() after the download, no chunk
  // came later.
  std::size_t chunks_at_finish = 0;

  // The callback holds a pointer to this Seen, so the Seen must outlive the download. It runs on a
  // worker thread, hence the lock.
  ChunkCallback on_chunk() {
    return [this](std::size_t n, std::optional<std::uint64_t> total) {
      std::lock_guard lock(mutex);
      chunks.emplace_back(n, total);
    };
  }
  FinishedCallback on_finished() {
    return [this] {
      std::lock_guard lock(mutex);
      ++finished;
      chunks_at_finish = chunks.size();
    };
  }
  std::size_t bytes() {
    std::lock_guard lock(mutex);
    std::size_t sum = 0;
    for (auto& c : chunks) sum += c.first;
    return sum;
  }
};

// GoogleTest builds a new fixture object for each test, so only the static keys carry over from
// one test to the next.
class UpdaterTest : public ::testing::Test {
 protected:
  // Making a key runs an outside program, so both pairs are made once for the suite. Updaters are
  // configured with the public half of ours_; other_ serves to make a well-formed signature by the
  // wrong key.
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TempDir>();
    ours_ = test::make_minisign_key(keys_->path(), "ours");
    other_ = test::make_minisign_key(keys_->path(), "other");
  }
  // Runs after the last test, when the fixture objects and their worker threads are already gone.
  static void TearDownTestSuite() {
    shutdown_runtime();
    keys_.reset();
  }

  void SetUp() override { site_ = FakeSite::start(); }

  // A package of `size` bytes that says which version it is.
  static std::string package_bytes(std::string_view version, std::size_t size = 300 * 1024) {
    // The closing "#" turns the filler into a shell comment, so the package stays a valid script
    // that prints its version.
    std::string bytes = "#!/bin/sh\necho " + std::string(version) + "\n#";
    while (bytes.size() < size) bytes += static_cast<char>('a' + bytes.size() % 26);
    // Cuts the text when the header alone is longer than asked. With size 10 just "#!/bin/sh" and
    // its newline remain, and the version is lost.
    bytes.resize(size);
    return bytes;
  }

  // The base64 of `key`'s signature of `bytes`.
  static std::string sign(const test::MinisignKey& key, std::string_view bytes) {
    return test::signature_base64(key, bytes);
  }

  // Serves `package` and a feed that offers it as `version`, signed with `signature`.
  void publish(std::string_view version, FakeFile package, const std::string& signature) {
    site_->set_file("/packages/quorvel", std::move(package));
    // The Windows entry carries a different address and signature, so choosing the wrong platform
    // shows up in the tests that compare those fields or fetch the package.
    nlohmann::json feed = {
        {"version", version},
        {"notes", "What is new."},
        {"pub_date", "2025-01-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", site_->origin() + "/packages/quorvel"}, {"signature", signature}}},
          {"windows-x86_64",
           {{"url", "https://elsewhere.invalid/q.exe"}, {"signature", "eA=="}}}}}};
    site_->set_file(kFeedPath, FakeFile{200, "application/json", feed.dump()});
  }
  // The signature is made over the same bytes that are served, so this form always publishes a
  // package that ours_ vouches for.
  void publish(std::string_view version, const std::string& bytes) {
    publish(version, FakeFile{200, "application/octet-stream", bytes}, sign(ours_, bytes));
  }

  // A working configuration from which tests change single fields. The site speaks plain http on
  // loopback, so allow_loopback_http must be on. The default version 1.0.0 is below those the
  // tests publish.
  UpdaterConfig config(std::string current = "1.0.0") {
    UpdaterConfig c;
    c.endpoints = {site_->origin() + kFeedPath};
    c.pubkey = ours_.public_base64();
    c.current_version = std::move(current);
    c.allow_loopback_http = true;
    c.user_agent = "Quorvel-Desktop/1.0.0";
    return c;
  }

  // A refused configuration marks the test as failed but does not stop it, and the caller gets
  // null. error() is read only on failure, because GoogleTest evaluates the streamed message only
  // then.
  std::shared_ptr<Updater> make(UpdaterConfig c) {
    auto updater = Updater::create(std::move(c));
    EXPECT_TRUE(updater) << updater.error().description;
    return updater ? *updater : nullptr;
  }

  // There are three outcomes: an error, success with an empty optional when there is no newer
  // version, and success with an update.
  std::expected<std::optional<PendingUpdate>, Error> check(std::shared_ptr<Updater> updater) {
    return io_.run(updater->check());
  }

  // The update the feed offers now; fails the test when there is none.
  PendingUpdate pending(std::shared_ptr<Updater> updater) {
    auto update = check(updater);
    EXPECT_TRUE(update && *update) << (update ? "no update" : update.error().description);
    // The failed expectation does not stop the test, so the caller goes on with an empty update
    // instead of dereferencing a missing one.
    return update && *update ? **update : PendingUpdate{};
  }

  // An executable with the running version, mode 0700.
  static fs::path installed_executable(const TempDir& dir) {
    fs::path exe = dir / "quorvel";
    test::write_file(exe, package_bytes("1.0.0", 1000));
    // Mode 0700 differs from the 0755 expected after an install, so the first install must set the
    // mode and cannot pass by leaving it alone.
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }

  // Declared first and so destroyed last among the members, after site_.
  IoThreads io_;
  std::unique_ptr<FakeSite> site_;
  static std::unique_ptr<TempDir> keys_;
  static test::MinisignKey ours_;
  static test::MinisignKey other_;
};

std::unique_ptr<TempDir> UpdaterTest::keys_;
test::MinisignKey UpdaterTest::ours_;
test::MinisignKey UpdaterTest::other_;

TEST_F(UpdaterTest, OffersOnlyANewerVersion) {
  const std::string bytes = package_bytes("1.2.0", 100);
  const std::string signature = sign(ours_, bytes);
  publish("1.2.0", FakeFile{200, "application/octet-stream", bytes}, signature);
  struct Case {
    const char* current;
    bool offered;
  };
  // The feed offers 1.2.0. Running 1.2.0-rc.1 is below it and gets the offer; 1.2.0+other is equal
  // because build metadata does not count; 2.0.0-alpha is above it although it is a pre-release.
  for (auto [current, offered] :
       {Case{"1.0.0", true}, Case{"1.2.0-rc.1", true}, Case{"1.2.0", false},
        Case{"1.2.0+other", false}, Case{"1.3.0", false}, Case{"2.0.0-alpha", false}}) {
    auto update = check(make(config(current)));
    // Having nothing to offer is still a successful check, so this must hold for the cases that
    // expect no offer too.
    ASSERT_TRUE(update) << current << ": " << update.error().description;
    ASSERT_EQ(update->has_value(), offered) << current;
    if (!offered) continue;
    const PendingUpdate& p = **update;
    EXPECT_EQ(p.current_version, current);
    EXPECT_EQ(p.version, "1.2.0");
    EXPECT_EQ(p.notes, "What is new.");
    EXPECT_EQ(p.pub_date, "2025-01-01T00:00:00Z");
    EXPECT_EQ(p.url, site_->origin() + "/packages/quorvel");
    EXPECT_EQ(p.signature, signature);
  }
}

TEST_F(UpdaterTest, AFeedThatCannotBeReadFailsTheCheck) {
  struct Case {
    const char* name;
    FakeFile feed;
    ErrorKind kind;
  };
  // Well-formed JSON that lists only another platform, so the failure comes from choosing a
  // package and not from parsing.
  const std::string no_target = R"({"version": "2.0.0", "platforms": {"windows-x86_64":
      {"url": "https://a.invalid/q", "signature": "eA=="}}})";
  // Uses the form with one address and signature at the top level, which needs no platform match,
  // so the check gets as far as refusing the http address.
  const std::string plain_http = R"({"version": "2.0.0", "url": "http://dl.example/q",
      "signature": "eA=="})";
  const std::vector<Case> cases = {
      {"missing", FakeFile{404, "text/plain", "not found"}, ErrorKind::status},
      {"not JSON", FakeFile{200, "text/html", "<html>"}, ErrorKind::feed},
      {"no package for this target", FakeFile{200, "application/json", no_target}, ErrorKind::feed},
      {"a package over plain http", FakeFile{200, "application/json", plain_http},
       ErrorKind::address},
      {"too large", FakeFile{200, "application/json", std::string(2 * kDefaultMaxFeedBytes, ' ')},
       ErrorKind::too_large},
  };
  for (const auto& c : cases) {
    // Replaces what the site serves at the feed path, so each case sees only its own feed.
    site_->set_file(kFeedPath, c.feed);
    auto update = check(make(config()));
    ASSERT_FALSE(update) << c.name;
    EXPECT_EQ(update.error().kind, c.kind) << c.name << ": " << update.error().description;
  }

  // A feed nobody answers at.
  auto closed = config();
  // Nothing is expected to listen on port 1, so the connection itself fails. That is reported as
  // http, unlike the 404 above, which is an answer with a bad status.
  closed.endpoints = {"http://127.0.0.1:1/desktop/updater.json"};
  auto update = check(make(closed));
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().kind, ErrorKind::http) << update.error().description;
}

TEST_F(UpdaterTest, ABuildWithoutATargetIsOfferedNoUpdate) {
  const std::string bytes = package_bytes("1.2.0", 100);
  const std::string shared_feed = nlohmann::json{
      {"version", "1.2.0"},
      {"url", site_->origin() + "/packages/quorvel"},
      {"signature",
       sign(ours_, bytes)}}.dump();
  for (bool shared : {false, true}) {
    publish("1.2.0", bytes);
    // Overwrites the per-platform feed just published with one that names a single package for
    // everybody. The package itself stays in place.
    if (shared) site_->set_file(kFeedPath, FakeFile{200, "application/json", shared_feed});
    // Shows first that this feed does make an offer, so the empty answer below can come only from
    // the missing target.
    auto with_target = check(make(config()));
    ASSERT_TRUE(with_target && *with_target) << shared;

    auto c = config();
    c.target = std::nullopt;
    auto without = check(make(c));
    // A missing target is a success without an offer, whereas a known target absent from the feed
    // is an error of kind feed.
    ASSERT_TRUE(without) << without.error().description;
    EXPECT_FALSE(without->has_value()) << shared;
  }
}

TEST_F(UpdaterTest, FeedAddressesAreTriedInOrder) {
  publish("1.5.0", package_bytes("1.5.0", 10));
  auto c = config();
  // No file is set at this address, so the check must go on to the second one instead of ending
  // with the first failure.
  c.endpoints.insert(c.endpoints.begin(), site_->origin() + "/no-such-feed.json");
  auto update = check(make(c));
  ASSERT_TRUE(update && *update) << (update ? "no update" : update.error().description);
  EXPECT_EQ((*update)->version, "1.5.0");
}

TEST_F(UpdaterTest, BuildsOnlyFromUsableSettings) {
  struct Case {
    const char* name;
    // Spoils one setting of an otherwise working configuration, so the error kind can be traced to
    // that setting.
    std::function<void(UpdaterConfig&)> change;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"no feed address", [](UpdaterConfig& c) { c.endpoints.clear(); }, ErrorKind::settings},
      {"loopback http when not allowed", [](UpdaterConfig& c) { c.allow_loopback_http = false; },
       ErrorKind::address},
      {"plain http elsewhere",
       [](UpdaterConfig& c) { c.endpoints = {"http://updates.example/desktop/updater.json"}; },
       ErrorKind::address},
      {"a key that is not base64", [](UpdaterConfig& c) { c.pubkey = "not a key"; },
       ErrorKind::settings},
      {"an empty key", [](UpdaterConfig& c) { c.pubkey.clear(); }, ErrorKind::settings},
      {"a running version that is not semantic",
       [](UpdaterConfig& c) { c.current_version = "1.0"; }, ErrorKind::settings},
  };
  for (const auto& c : cases) {
    auto settings = config();
    c.change(settings);
    auto updater = Updater::create(settings);
    ASSERT_FALSE(updater) << c.name;
    EXPECT_EQ(updater.error().kind, c.kind) << c.name << ": " << updater.error().description;
  }
  // The scheme is matched without regard to case, and a port or query does not matter. Https needs
  // no loopback permission.
  for (std::string_view url : {"https://dl.example/p", "HTTPS://dl.example:8443/p?x=1"}) {
    EXPECT_TRUE(is_allowed_address(url, false)) << url;
  }
  for (std::string_view url :
       {"http://127.0.0.1:9/p", "http://127.8.9.1/p", "http://[::1]:9/p", "http://localhost/p"}) {
    EXPECT_TRUE(is_allowed_address(url, true)) << url;
    EXPECT_FALSE(is_allowed_address(url, false)) << url;
  }
  for (std::string_view url : {"http://10.0.0.1/p", "http://128.0.0.1/p", "ftp://dl.example/p",
                               "file:///tmp/p", "https:///p", "dl.example/p", ""}) {
    EXPECT_FALSE(is_allowed_address(url, true)) << url;
  }
}

TEST_F(UpdaterTest, DownloadsWithItsCallbacksWithAndWithoutALength) {
  const std::string bytes = package_bytes("1.1.0");
  for (bool without_length : {false, true}) {
    publish("1.1.0", FakeFile{200, "application/octet-stream", bytes, without_length},
            sign(ours_, bytes));
    auto updater = make(config());
    Seen seen;
    // pending() runs a whole check before the download starts, since arguments are evaluated
    // before the call.
    auto got = io_.run(updater->download(pending(updater), seen.on_chunk(), seen.on_finished()));
    ASSERT_TRUE(got) << got.error().description;
    // Comparing inside EXPECT_TRUE keeps 300 KiB of package out of a failure message.
    EXPECT_TRUE(*got == bytes);
    EXPECT_EQ(seen.bytes(), bytes.size());
    // More than one chunk is needed for the order check below to mean anything.
    EXPECT_GT(seen.chunks.size(), 1u);
    EXPECT_EQ(seen.finished, 1);
    EXPECT_EQ(seen.chunks_at_finish, seen.chunks.size()) << "finished before the last chunk";
    for (const auto& [n, total] : seen.chunks) {
      EXPECT_GT(n, 0u);
      // The total is the same for every chunk: 307200 when the length is announced, empty when it
      // is not.
      EXPECT_EQ(total, without_length ? std::nullopt : std::optional<std::uint64_t>(bytes.size()));
    }
  }
}

TEST_F(UpdaterTest, ADownloadFailsOnARefusalACapOrASilentServer) {
  const std::string bytes = package_bytes("1.1.0");
  struct Case {
    const char* name;
    FakeFile package;
    std::uint64_t cap;
    ErrorKind kind;
    const char* description;
  };
  // The caps of bytes.size() - 1 are 307199 for a package of 307200 bytes, so a single byte too
  // many must be refused.
  const std::vector<Case> cases = {
      {"404", FakeFile{404, "text/plain", "gone"}, kDefaultMaxPackageBytes, ErrorKind::status,
       "Download request failed with status: 404"},
      {"503", FakeFile{503, "text/plain", "busy"}, kDefaultMaxPackageBytes, ErrorKind::status,
       "Download request failed with status: 503"},
      {"a length over the cap", FakeFile{200, "application/octet-stream", bytes}, bytes.size() - 1,
       ErrorKind::too_large, "larger than the limit"},
      {"over the cap without a length",
       FakeFile{200, "application/octet-stream", bytes, /*without_length=*/true}, bytes.size() - 1,
       ErrorKind::too_large, "larger than the limit"},
      {"a server that stops sending",
       FakeFile{200, "application/octet-stream", bytes, false, /*stall_after=*/1000},
       kDefaultMaxPackageBytes, ErrorKind::http, "timeout"},
  };
  for (const auto& c : cases) {
    // The signature always fits the full package, so it gives no reason of its own for a failure.
    publish("1.1.0", c.package, sign(ours_, bytes));
    auto settings = config();
    settings.max_package_bytes = c.cap;
    // Short enough that the stalled server ends in a time-out long before run() gives up after 30
    // seconds.
    settings.idle_timeout = 300ms;
    auto updater = make(settings);
    Seen seen;
    auto got = io_.run(updater->download(pending(updater), seen.on_chunk(), seen.on_finished()));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().description;
    EXPECT_NE(got.error().description.find(c.description), std::string::npos)
        << c.name << ": " << got.error().description;
    // The error kinds differ, but all of them are reported to the user side as one reason,
    // download.
    EXPECT_EQ(failure_reason(got.error()), FailureReason::download) << c.name;
    EXPECT_EQ(seen.finished, 0) << c.name;
    // Holds without an announced length too: the chunk that would pass the cap is not handed to
    // the callback.
    EXPECT_LE(seen.bytes(), c.cap) << c.name;
    if (c.kind == ErrorKind::too_large && !c.package.without_length) {
      EXPECT_TRUE(seen.chunks.empty()) << c.name << ": an announced length is refused at once";
    }
  }
}

TEST_F(UpdaterTest, InstallsASignedPackageOverTheExecutable) {
  TempDir dir;
  const fs::path exe = installed_executable(dir);
  const std::string bytes = package_bytes("1.1.0");
  for (bool legacy : {false, true}) {
    // The signing files live in a folder of their own, so they do not disturb the count of entries
    // beside the executable.
    TempDir signing;
    test::write_file(signing / "package", bytes);
    publish("1.1.0", FakeFile{200, "application/octet-stream", bytes},
            test::base64(test::minisign_sign(ours_, signing / "package", legacy)));
    auto updater = make(config());
    Seen seen;
    auto done = io_.run(
        updater->download_and_install(pending(updater), exe, seen.on_chunk(), seen.on_finished()));
    ASSERT_TRUE(done) << done.error().description;
    EXPECT_TRUE(test::read_file(exe) == bytes);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and set-id bits, so a stray set-id bit
    // would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(seen.finished, 1);
    // Only the executable may remain; a temporary file left by the install would make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // Puts the old program back, or the legacy round would find the new bytes already there and
    // pass without installing.
    test::write_file(exe, package_bytes("1.0.0", 1000));
  }
}

TEST_F(UpdaterTest, AFailedInstallLeavesTheExecutableAsItWas) {
  const std::string bytes = package_bytes("1.1.0");
  std::string tampered = bytes;
  // Flips one bit at offset 102400 of 307200. The length stays the same, so only the signature
  // check can notice.
  tampered[bytes.size() / 3] ^= 0x01;
  struct Case {
    const char* name;
    FakeFile package;
    std::string signature;
    FailureReason reason;
  };
  const std::vector<Case> cases = {
      {"a tampered byte", FakeFile{200, "application/octet-stream", tampered}, sign(ours_, bytes),
       FailureReason::signature},
      {"signed by another key", FakeFile{200, "application/octet-stream", bytes},
       sign(other_, bytes), FailureReason::signature},
      {"a signature that is not one", FakeFile{200, "application/octet-stream", bytes},
       test::base64("untrusted comment: x\n"), FailureReason::signature},
      {"404", FakeFile{404, "text/plain", "gone"}, sign(ours_, bytes), FailureReason::download},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps leftovers of one failure from being counted against the next.
    TempDir dir;
    const fs::path exe = installed_executable(dir);
    const std::string before = test::read_file(exe);
    publish("1.1.0", c.package, c.signature);
    auto updater = make(config());
    Seen seen;
    auto done = io_.run(
        updater->download_and_install(pending(updater), exe, seen.on_chunk(), seen.on_finished()));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(failure_reason(done.error()), c.reason) << c.name << ": " << done.error().description;
    EXPECT_TRUE(test::read_file(exe) == before) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << c.name << ": something was left in the folder";
  }
}

TEST_F(UpdaterTest, AFolderThatCannotBeWrittenFailsTheInstall) {
  TempDir dir;
  const fs::path exe = installed_executable(dir);
  const std::string bytes = package_bytes("1.1.0");
  publish("1.1.0", bytes);
  auto updater = make(config());
  // Fetched while everything still works, so the only failure left to see is that of the install.
  const PendingUpdate update = pending(updater);
  std::expected<void, Error> done;
  // A folder this user may not write is a refusal; a read-only file system needs a mount.
  FailureReason expected = FailureReason::read_only;
  if (::geteuid() != 0) {
    // Read and execute still allow the folder to be listed and entered, but no file can be created
    // or renamed in it.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    done = io_.run(updater->download_and_install(update, exe, {}, {}));
    // Restored before any assertion can leave the test, so that TempDir is able to remove the
    // folder.
    fs::permissions(dir.path(), fs::perms::owner_all);
    expected = FailureReason::permission;
  } else {
    // Root writes into any folder; a read-only mount, seen only by one thread, stops it.
    auto got = io_.run(updater->download(update, {}, {}));
    ASSERT_TRUE(got) << got.error().description;
    bool mounted = false;
    std::thread thread([&] {
      // The order matters. The thread gets its own mount namespace, makes its mounts private so
      // nothing spreads to the rest of the system, binds the folder onto itself to make it a mount
      // point, and only then can remount it read-only. The first failing step ends the chain and
      // leaves mounted false.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                  nullptr) != 0)
        return;
      mounted = true;
      // Verifying and installing happen on this thread because no other sees the read-only mount.
      // The download was done beforehand, since the worker threads are outside this namespace.
      auto package = updater->verify(std::move(*got), update);
      done = package ? install_package(*package, exe) : std::unexpected(package.error());
    });
    // After the join, mounted and done can be read without a lock.
    thread.join();
    if (!mounted) GTEST_SKIP() << "no read-only mount can be made here";
  }
  // A default-constructed done counts as success, so a path that never assigned it would fail
  // here.
  ASSERT_FALSE(done);
  EXPECT_EQ(failure_reason(done.error()), expected) << done.error().description;
  EXPECT_TRUE(test::read_file(exe) == package_bytes("1.0.0", 1000));
}

}  // namespace
}  // namespace quorvel::platform::updater
