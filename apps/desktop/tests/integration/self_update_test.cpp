// Self-update in one process: the update commands through the command table, the install with
// its page events, failures reaching the page and LastUpdateFailure, and the background task's
// rules, against a loopback feed and packages signed with throwaway minisign keys. The window,
// the restart and the exit are stand-ins that record what was asked of them.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "app.hpp"
#include "commands/table.hpp"
#include "fake_site.hpp"
#include "host.hpp"
#include "log.hpp"
#include "native.hpp"
#include "runtime/runtime.hpp"
#include "secret_store.hpp"
#include "settings.hpp"
#include "update/self_update.hpp"
#include "updater_support.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace keys = platform::updater::test;
using namespace std::chrono_literals;
using quorvel::testing::FakeFile;
using quorvel::testing::FakeSite;

// The fixture's updater endpoint, the file publish() serves and the request counted by
// feed_reads() all use this one path.
constexpr const char* kFeedPath = "/desktop/updater.json";
// The version the shell and the core are told they are. A feed offering 1.1.0 is newer than it,
// while 1.0.0 and 0.9.9 are not.
constexpr const char* kRunning = "1.0.0";

// A package of `size` bytes that names its version.
std::string package_bytes(std::string_view version, std::size_t size = 200 * 1024) {
  // The trailing # turns the filler after it into a shell comment. Each filler byte depends on its
  // position: for "1.2.0" the head is 22 bytes long, so the filler starts at 'a' + 22, which is
  // 'w'.
  std::string bytes = "#!/bin/sh\necho " + std::string(version) + "\n#";
  while (bytes.size() < size) bytes += static_cast<char>('a' + bytes.size() % 26);
  // This changes nothing unless the head alone is longer than `size`, in which case the head is
  // cut.
  bytes.resize(size);
  return bytes;
}

// What the stand-ins of the window system and the event loop saw and answer.
struct Recorder {
  // Guards `events` alone. The hooks push from the runtime's threads while the test thread reads;
  // the flags and counters below are atomics and need no lock.
  std::mutex mutex;
  std::vector<UpdateEvent> events;
  std::atomic<bool> hidden{true};
  std::atomic<int> restarts{0};
  std::atomic<int> exits{0};

  // Gives a copy, so a test can index and compare the events without holding the lock while more
  // arrive.
  std::vector<UpdateEvent> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Leaves `hidden` and the counters as they are. A test that loops over several installs has to
  // reset `restarts` itself.
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
};

// An event with neither a share nor a failure reason. Comparing against it therefore also checks
// that both are absent.
UpdateEvent phase(UpdatePhase p) {
  return UpdateEvent{p, std::nullopt, std::nullopt};
}

// Each case gets its own folder, feed site, application and recorder, so nothing published or
// recorded carries over to the next. Only the two signing keys are shared by the suite.
class SelfUpdate : public ::testing::Test {
 protected:
  // The cases only read the keys, so one pair serves them all. The application is built to accept
  // `ours_`; `other_` makes signatures that are well formed but must be refused.
  static void SetUpTestSuite() {
    keys_ = std::make_unique<keys::TempDir>();
    ours_ = keys::make_minisign_key(keys_->path(), "ours");
    other_ = keys::make_minisign_key(keys_->path(), "other");
  }
  static void TearDownTestSuite() { keys_.reset(); }

  void SetUp() override {
    // A proxy named in the environment could otherwise come between the updater and the loopback
    // site.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    // The flag belongs to the whole process and a background install sets it, so it is cleared
    // both before and after each case.
    RELAUNCH_HIDDEN.store(false);
    // The site has to be up before the settings are filled in, because its origin goes into the
    // updater's endpoint.
    site_ = FakeSite::start();
    webshell::BuildSettings settings;
    settings.application_id = "app.quorvel.selfupdatetest";
    settings.updater.endpoints = {site_->origin() + kFeedPath};
    settings.updater.pubkey = ours_.public_base64();
    webshell::AppBuilder builder;
    builder.updater();
    auto app = builder.build(settings, {"/opt/quorvel/quorvel"});
    ASSERT_TRUE(app) << app.error();
    app_ = *app;

    auto log = std::make_shared<Log>(dir_ / "logs");
    register_app_log(log);
    app_->manage(log);
    settings_ = std::make_shared<Settings>(dir_ / "settings.json", Stored{});
    app_->manage(settings_);
    failure_ = std::make_shared<LastUpdateFailure>();
    app_->manage(failure_);
    auto site = parse_url("https://quorvel.example");
    app_->manage(std::make_shared<Shell>(*site, kRunning, site_->origin(), nullptr));
    auto config = core_config("http://127.0.0.1:1", kRunning, dir_ / "data", dir_ / "cache",
                              CoreTestHooks{true, true, true}, true, std::nullopt);
    // Set before the config is moved into assemble_native, so the core keeps its secrets in memory
    // and not in the user's keyring.
    config.secrets = std::make_shared<core::MemorySecretStore>();
    auto native = assemble_native(app_, std::move(config));
    ASSERT_TRUE(native) << native.error();
    native_ = *native;
    app_->manage(native_);

    executable_ = dir_ / "bin" / "quorvel";
    fs::create_directories(executable_.parent_path());
    keys::write_file(executable_, package_bytes(kRunning, 1000));
    // This is mode 0700. The install test later expects 0755, so the bits it sees must come from
    // the install and not from this file.
    fs::permissions(executable_, fs::perms::owner_all);

    // The hooks hold the recorder by shared pointer, not through `this`, so a task still running
    // when the fixture goes away has a live recorder to write to.
    auto hooks = std::make_shared<SelfUpdateHooks>();
    hooks->deliver = [seen = seen_](const UpdateEvent& event) {
      std::lock_guard lock(seen->mutex);
      seen->events.push_back(event);
    };
    // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so the
    // hooks must stay alive until the awaitable has finished.
    hooks->window_hidden = [seen = seen_]() -> boost::asio::awaitable<bool> {
      co_return seen->hidden.load();
    };
    // Unlike a real restart this returns to its caller and the process goes on, which lets the
    // test look at the state afterwards.
    hooks->restart_in_place = [seen = seen_] {
      ++seen->restarts;
      return true;
    };
    hooks->exit = [seen = seen_] {
      ++seen->exits;
      return true;
    };
    hooks->executable = executable_;
    // Short enough for several looks within a test's wait: in 300 ms they would fall at about 20,
    // 80, 140, 200 and 260 ms.
    hooks->first_check = 20ms;
    hooks->interval = 60ms;
    app_->manage(hooks);
  }
  void TearDown() override {
    // A background task of this case ends at its next look once the application is let go.
    native_.reset();
    app_.reset();
    RELAUNCH_HIDDEN.store(false);
  }

  // Serves `package` and a feed that offers it as `version` with `signature`.
  void publish(std::string_view version, FakeFile package, const std::string& signature) {
    // The package goes up before the feed that names it. A background look between the two steps
    // still reads the old feed, and so never pairs the new version with the old package.
    site_->set_file("/packages/quorvel", std::move(package));
    nlohmann::json feed = {
        {"version", version},
        {"notes", "What is new."},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", site_->origin() + "/packages/quorvel"}, {"signature", signature}}}}}};
    site_->set_file(kFeedPath, FakeFile{200, "application/json", feed.dump()});
  }
  // The usual case: a package correctly signed with `ours_`. With `without_length` the site does
  // not state the size, so the updater has no total to work out a share from.
  void publish(std::string_view version, const std::string& bytes, bool without_length = false) {
    FakeFile file{200, "application/octet-stream", bytes};
    file.without_length = without_length;
    publish(version, std::move(file), keys::signature_base64(ours_, bytes));
  }

  // The envelope the call was answered with; {"timeout": true} when none came within `limit`.
  nlohmann::json call(std::string name, std::chrono::milliseconds limit = 30s) {
    // The promise is shared because the resolver can outlive this call after a timeout. Since this
    // function keeps its own reference too, a resolver dropped without answering shows up as a
    // timeout, not as a broken promise.
    auto sent = std::make_shared<std::promise<std::string>>();
    auto answer = sent->get_future();
    CommandCall command{std::move(name), nullptr, "main",
                        CommandResolver([sent](nlohmann::ordered_json envelope) {
                          sent->set_value(envelope.dump());
                        })};
    EXPECT_TRUE(invoke_handler(app_, command));
    if (answer.wait_for(limit) != std::future_status::ready) return {{"timeout", true}};
    // Parsing the text into a plain json object sorts its keys, which is why the expected dumps
    // below list them alphabetically.
    return nlohmann::json::parse(answer.get());
  }

  // Blocks the calling thread until the coroutine has finished on the runtime, and rethrows what
  // it threw. Call it from the test thread, not from work running on the runtime itself.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(platform::runtime_executor(), std::move(work),
                                 boost::asio::use_future)
        .get();
  }

  // The condition is tried before the clock, so one that already holds passes without a sleep. It
  // runs on the test thread and is repeated about every 10 ms.
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string log_text() const {
    return keys::read_file(dir_ / "logs" / std::string(kLogFileName));
  }
  // Adds the " update: " mark in front of `line`, so the text has to follow it directly; the same
  // words in another part's log line do not match.
  bool logged(std::string_view line) const {
    return log_text().find(" update: " + std::string(line)) != std::string::npos;
  }

  std::size_t feed_reads() const { return site_->count_requests(std::string("GET ") + kFeedPath); }
  std::size_t package_reads() const { return site_->count_requests("GET /packages/quorvel"); }

  // A failed ASSERT in a helper leaves only the helper, so the test would go on with the failure
  // recorded.
  void set_background(bool on) { ASSERT_TRUE(settings_->save_background(on)); }
  // Changes the agent's own state, the one the install rule consults. Claiming twice still leaves
  // a single entry, and clearing drops whatever was claimed.
  void set_claimed(bool claimed) {
    native_->agent->state.with([&](agent::AgentState& s) {
      if (claimed) {
        s.claimed_jobs.insert("01JOBCLAIMEDHERE0000000000");
      } else {
        s.claimed_jobs.clear();
      }
    });
  }

  // Declared first and so destroyed last, after the members that use files inside it.
  keys::TempDir dir_;
  std::unique_ptr<FakeSite> site_;
  AppHandle app_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<LastUpdateFailure> failure_;
  std::shared_ptr<Native> native_;
  std::shared_ptr<Recorder> seen_ = std::make_shared<Recorder>();
  fs::path executable_;

  static std::unique_ptr<keys::TempDir> keys_;
  static keys::MinisignKey ours_;
  static keys::MinisignKey other_;
};

std::unique_ptr<keys::TempDir> SelfUpdate::keys_;
keys::MinisignKey SelfUpdate::ours_;
keys::MinisignKey SelfUpdate::other_;

// ---- checking -----------------------------------------------------------------------------------

TEST_F(SelfUpdate, TheCheckAnswersTheNewerVersionOrNone) {
  // `available` is null when the feed's version is equal to or older than the running one.
  struct Case {
    const char* feed_version;
    nlohmann::json available;
  };
  const Case cases[] = {
      {"1.1.0", {{"version", "1.1.0"}, {"notes", "What is new."}}},
      {"1.0.0", nullptr},
      {"0.9.9", nullptr},
  };
  // All rows use one application, so an answer kept from the previous feed would fail at the
  // second row.
  for (const auto& c : cases) {
    publish(c.feed_version, package_bytes(c.feed_version, 100));
    auto answer = call("qv_update_check");
    ASSERT_TRUE(answer.contains("ok")) << c.feed_version << ": " << answer.dump();
    EXPECT_EQ(answer["ok"], (nlohmann::json{{"current", kRunning}, {"available", c.available}}))
        << c.feed_version;
  }
  // A feed without notes answers null for them.
  site_->set_file(kFeedPath, FakeFile{200, "application/json",
                                      nlohmann::json{{"version", "1.2.0"},
                                                     {"url", site_->origin() + "/p"},
                                                     {"signature", "eA=="}}
                                          .dump()});
  // This feed has the flat form, without a platforms table. Its signature was made by neither key
  // and the check still answers, since verification belongs to the install.
  EXPECT_EQ(call("qv_update_check")["ok"]["available"].dump(),
            R"({"notes":null,"version":"1.2.0"})");
  EXPECT_TRUE(seen_->seen().empty());
  EXPECT_EQ(log_text().find(" update: "), std::string::npos) << "a check logs nothing";
}

TEST_F(SelfUpdate, AFeedThatCannotBeReadFailsBothCommands) {
  // A refused request, a body that is not JSON, and JSON whose version cannot be parsed.
  const std::vector<FakeFile> feeds = {
      FakeFile{404, "text/plain", "gone"},
      FakeFile{200, "text/html", "<html>"},
      FakeFile{200, "application/json", R"({"version":"nine","url":"x","signature":"eA=="})"},
  };
  for (const auto& feed : feeds) {
    site_->set_file(kFeedPath, feed);
    for (const char* command : {"qv_update_check", "qv_update_install"}) {
      // Both commands fail with the same words because the install reads the feed first; it gets
      // no further, so no package is requested and no failure is recorded.
      EXPECT_EQ(call(command)["err"].dump(),
                R"({"code":"error","message":"Quorvel could not check for a newer version."})")
          << command << " " << feed.body;
    }
  }
  EXPECT_EQ(package_reads(), 0u);
  EXPECT_FALSE(read_last_update_failure(*failure_));
}

// ---- installing in the foreground ---------------------------------------------------------------

TEST_F(SelfUpdate, AnInstallReplacesTheProgramAndRestartsItWithProgress) {
  for (bool without_length : {false, true}) {
    SCOPED_TRACE(without_length ? "no length" : "with a length");
    seen_->clear();
    // Reset for each round, so that a count of one below means exactly one restart for this
    // package.
    seen_->restarts = 0;
    const std::string version = without_length ? "1.3.0" : "1.2.0";
    // Hidden or not, a foreground install restarts in place.
    seen_->hidden = without_length;
    const std::string bytes = package_bytes(version);
    publish(version, bytes, without_length);

    // On success the command is never answered: the program starts again instead.
    auto answer = call("qv_update_install", 3s);
    // A successful round uses up the whole 3 s limit, because the timeout is the expected result
    // here.
    EXPECT_TRUE(answer.contains("timeout")) << answer.dump();
    ASSERT_TRUE(eventually([&] { return seen_->restarts.load() == 1; }));
    EXPECT_EQ(seen_->exits.load(), 0);
    EXPECT_FALSE(RELAUNCH_HIDDEN.load());
    // Compared inside EXPECT_TRUE, which keeps some 200 KiB of package out of a failure message.
    EXPECT_TRUE(keys::read_file(executable_) == bytes);
    EXPECT_EQ(fs::status(executable_).permissions() & fs::perms::all, fs::perms(0755));

    auto events = seen_->seen();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), phase(UpdatePhase::downloading));
    EXPECT_EQ(events[events.size() - 2], phase(UpdatePhase::installing));
    EXPECT_EQ(events.back(), phase(UpdatePhase::restarting));
    std::vector<double> shares;
    // Walks the events between the first and the last two. With five events it visits 1 and 2;
    // with the minimum of three it visits none.
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
      EXPECT_EQ(events[i].phase, UpdatePhase::downloading);
      ASSERT_TRUE(events[i].progress);
      shares.push_back(*events[i].progress);
    }
    if (without_length) {
      EXPECT_TRUE(shares.empty());
    } else {
      ASSERT_FALSE(shares.empty());
      EXPECT_DOUBLE_EQ(shares.back(), 1.0);
      // Progress is sent only when the whole percent has grown: 0.104 followed by 0.108 would both
      // be 10 and fail here. This bounds the number of events however many chunks the download
      // arrives in.
      for (std::size_t i = 1; i < shares.size(); ++i)
        EXPECT_GT(static_cast<int>(shares[i] * 100), static_cast<int>(shares[i - 1] * 100));
    }
  }
  EXPECT_FALSE(read_last_update_failure(*failure_));
}

TEST_F(SelfUpdate, NoNewerVersionIsNotInstalled) {
  publish(kRunning, package_bytes(kRunning));
  EXPECT_EQ(call("qv_update_install")["err"].dump(),
            R"({"code":"error","message":"This is already the newest version."})");
  EXPECT_EQ(package_reads(), 0u);
  // Not even the downloading phase is announced, so the page never shows an update that does not
  // exist.
  EXPECT_TRUE(seen_->seen().empty());
}

// For root, every thread of the process takes on another user's rights until the end of the
// scope (the saved user id stays root, so they can be taken back); nothing for anyone else.
class OtherUser {
 public:
  // Root is not held back by a folder's mode bits, so without this the permission case could not
  // fail when the tests run as root. If the switch does not succeed, the destructor has nothing to
  // undo.
  OtherUser() : switched_(::geteuid() == 0 && ::seteuid(65534) == 0) {}
  ~OtherUser() {
    if (switched_) (void)::seteuid(0);
  }
  // A copy would give root's rights back at the end of its own scope, while the original was still
  // meant to hold them off.
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

 private:
  bool switched_;
};

TEST_F(SelfUpdate, EachFailedInstallReachesThePageTheLogAndTheRecord) {
  const std::string good = package_bytes("2.0.0");
  std::string tampered = good;
  // Flips one bit in the middle, at byte 102400 of 204800. The length stays the same, so only the
  // signature can show the change.
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    UpdateFailureReason reason;
    // Rows that leave this out run with the test's own rights.
    bool as_other_user = false;
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [&] {
         // The signature fits these bytes and is well formed; only the key is wrong.
         publish("2.0.0", FakeFile{200, "application/octet-stream", good},
                 keys::signature_base64(other_, good));
       },
       UpdateFailureReason::signature},
      {"a byte changed on the way",
       [&] {
         publish("2.0.0", FakeFile{200, "application/octet-stream", tampered},
                 keys::signature_base64(ours_, good));
       },
       UpdateFailureReason::signature},
      {"a signature that is not one",
       [&] {
         publish("2.0.0", FakeFile{200, "application/octet-stream", good}, "bm90IGl0");
       },
       UpdateFailureReason::signature},
      {"the package is missing",
       [&] {
         publish("2.0.0", FakeFile{404, "text/plain", "gone"}, keys::signature_base64(ours_, good));
       },
       UpdateFailureReason::download},
      {"the program's folder is gone",
       [&] {
         // This takes the executable away as well, which is why the check that the program is
         // unchanged first asks whether the file exists.
         publish("2.0.0", good);
         fs::remove_all(executable_.parent_path());
       },
       UpdateFailureReason::other},
      // The usual case of a program installed for the whole system.
      {"the program's folder is not this user's to write",
       [&] {
         // The case before removed the folder, so it is built again here, and the program is
         // written before the folder loses its write bit.
         publish("2.0.0", good);
         fs::create_directories(executable_.parent_path());
         keys::write_file(executable_, package_bytes(kRunning, 1000));
         fs::permissions(executable_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       UpdateFailureReason::permission, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_->clear();
    // Cleared so that the record compared below can only come from this case's install.
    failure_->failure.reset();
    c.prepare();
    // Other rights are taken on only after prepare(), which needs the test's own to lay out the
    // files, and are given back as soon as the command has answered.
    std::optional<OtherUser> other;
    if (c.as_other_user) other.emplace();
    const auto answer = call("qv_update_install");
    other.reset();
    // The caller gets the same sentence whatever went wrong. The reason itself travels by the page
    // event, the failure record and the log.
    EXPECT_EQ(answer["err"].dump(),
              R"({"code":"error","message":"The update could not be installed."})");
    auto events = seen_->seen();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (UpdateEvent{UpdatePhase::failed, std::nullopt, c.reason}));
    EXPECT_EQ(read_last_update_failure(*failure_), (UpdateFailure{c.reason, "2.0.0"}));
    // The desktop record carries the failure as the host reports it.
    auto reported = AppHost(app_).last_update_failure();
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->reason, update_failure_reason_word(c.reason));
    EXPECT_EQ(reported->version, "2.0.0");
    // Matches up to the opening bracket; the detail inside it is left unchecked.
    EXPECT_TRUE(
        logged(fmt::format("could not install 2.0.0: {} (", update_failure_reason_word(c.reason))))
        << log_text();
    // A failed install must leave the old program byte for byte as it was.
    if (fs::exists(executable_)) {
      EXPECT_TRUE(keys::read_file(executable_) == package_bytes(kRunning, 1000));
    }
  }
  EXPECT_EQ(seen_->restarts.load(), 0);
}

// ---- when the background may install ------------------------------------------------------------

TEST_F(SelfUpdate, MayInstallNowOnlyWhenHiddenIdleAndAllowed) {
  struct Case {
    const char* name;
    bool background;
    bool claimed;
    bool hidden;
    // Only a failure of the very version asked about blocks it: a failed 1.9.0 does not hold back
    // 2.0.0.
    std::optional<std::string> failed;
    // Without a version the question is whether to look at the feed at all, and an earlier failure
    // of 2.0.0 does not prevent that.
    std::optional<std::string> version;
    bool may;
  };
  const Case cases[] = {
      {"all clear", true, false, true, std::nullopt, "2.0.0", true},
      {"background off", false, false, true, std::nullopt, "2.0.0", false},
      {"a job claimed here", true, true, true, std::nullopt, "2.0.0", false},
      {"window shown", true, false, false, std::nullopt, "2.0.0", false},
      {"this version failed", true, false, true, "2.0.0", "2.0.0", false},
      {"an older version failed", true, false, true, "1.9.0", "2.0.0", true},
      {"a failure, no version asked", true, false, true, "2.0.0", std::nullopt, true},
      {"a failure of the empty version", true, false, true, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    set_background(c.background);
    set_claimed(c.claimed);
    seen_->hidden = c.hidden;
    // A failure recorded for one row would otherwise decide the next one too.
    failure_->failure.reset();
    if (c.failed) record_update_failure(*failure_, {UpdateFailureReason::download, *c.failed});
    EXPECT_EQ(run(may_install_now(app_, c.version)), c.may) << c.name;
  }
}

// ---- the background task ------------------------------------------------------------------------

TEST_F(SelfUpdate, TheBackgroundDoesNotEvenAskTheFeedUnlessHiddenIdleAndAllowed) {
  // A newer, correctly signed version is on offer, so the task has something to find and only the
  // rules can keep it from asking.
  publish("2.0.0", package_bytes("2.0.0"));
  // Switched off before the task is spawned, so its very first look already finds the rule closed.
  set_background(false);
  spawn_self_update_task(app_);
  struct Step {
    const char* name;
    bool background;
    bool claimed;
    bool hidden;
  };
  // Each step closes one condition and leaves the other two open, so a failure points to the
  // condition that was ignored.
  for (const auto& s :
       {Step{"background off", false, false, true}, Step{"a job claimed here", true, true, true},
        Step{"window shown", true, false, false}}) {
    set_background(s.background);
    set_claimed(s.claimed);
    seen_->hidden = s.hidden;
    std::this_thread::sleep_for(300ms);
    // Zero feed requests, not merely zero installs: the rules are applied before the network is
    // touched.
    EXPECT_EQ(feed_reads(), 0u) << s.name;
  }
  EXPECT_EQ(seen_->exits.load(), 0);
}

TEST_F(SelfUpdate, TheBackgroundSkipsAFailedVersionAndInstallsANewerOneThenExitsToRelaunch) {
  const std::string bad = package_bytes("2.0.0");
  // Signed by the other key, so the download succeeds and the install then fails at verification.
  publish("2.0.0", FakeFile{200, "application/octet-stream", bad},
          keys::signature_base64(other_, bad));
  set_background(true);
  spawn_self_update_task(app_);

  ASSERT_TRUE(eventually([&] { return read_last_update_failure(*failure_).has_value(); }));
  EXPECT_EQ(read_last_update_failure(*failure_),
            (UpdateFailure{UpdateFailureReason::signature, "2.0.0"}));
  EXPECT_TRUE(logged("installing 2.0.0 behind a hidden window"));
  // The feed is still read at each look; the failed version is not fetched again.
  const std::size_t reads = feed_reads();
  // Three more reads show that the task kept looking after the failure, which gives the single
  // package request below its meaning.
  ASSERT_TRUE(eventually([&] { return feed_reads() >= reads + 3; }));
  EXPECT_EQ(package_reads(), 1u);

  // 2.1.0 differs from the recorded 2.0.0, so the earlier failure no longer blocks the install.
  const std::string good = package_bytes("2.1.0");
  publish("2.1.0", good);
  ASSERT_TRUE(eventually([&] { return seen_->exits.load() >= 1; })) << log_text();
  // A hidden window takes the exit path with this flag set; a shown one is restarted in place with
  // the flag left clear.
  EXPECT_TRUE(RELAUNCH_HIDDEN.load());
  EXPECT_EQ(seen_->restarts.load(), 0);
  EXPECT_TRUE(keys::read_file(executable_) == good);
  EXPECT_TRUE(logged("installing 2.1.0 behind a hidden window"));
  EXPECT_EQ(seen_->seen().back(), phase(UpdatePhase::restarting));
}

TEST_F(SelfUpdate, ABackgroundInstallWhoseWindowWasShownMeanwhileRestartsInPlace) {
  // The window is hidden for the two looks before the install and shown by its end.
  auto looks = std::make_shared<std::atomic<int>>(0);
  // Swapped in the managed hooks directly. No background task is spawned in this case, so nothing
  // else is using up looks.
  app_->state<SelfUpdateHooks>()->window_hidden = [looks]() -> boost::asio::awaitable<bool> {
    // Calls one and two give true and are used up by the two may_install_now checks below. The
    // install's own look is the third and gives false.
    co_return ++*looks <= 2;
  };
  set_background(true);
  publish("2.0.0", package_bytes("2.0.0"));
  auto update = run(check_for_update(app_));
  // The first test is that the feed could be read, the second that it offered a newer version.
  ASSERT_TRUE(update && *update);
  ASSERT_TRUE(run(may_install_now(app_, std::nullopt)));
  ASSERT_TRUE(run(may_install_now(app_, (*update)->version)));
  // A restart in place does not come back; the task is left waiting.
  boost::asio::co_spawn(platform::runtime_executor(),
                        download_and_install_update(**update, app_, true), boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return seen_->restarts.load() == 1; }));
  EXPECT_EQ(seen_->exits.load(), 0);
  EXPECT_FALSE(RELAUNCH_HIDDEN.load());
}

// The program's own stand-ins, on a main loop that this test turns: no main window counts as
// hidden, and the exit is asked of the loop. The application's handle is held and let go as
// often as it is taken.
TEST_F(SelfUpdate, TheProgramsOwnWindowLookAndExitKeepTheApplicationsHandleCounted) {
  auto hooks = default_self_update_hooks(app_);
  // The default hooks get the fixture's file as the program, so the install does not write over
  // the test binary.
  hooks.executable = executable_;
  *app_->state<SelfUpdateHooks>() = hooks;
  set_background(true);
  publish("2.0.0", package_bytes("2.0.0"));
  auto update = run(check_for_update(app_));
  ASSERT_TRUE(update && *update);
  // Taken after the hooks and the update exist, so any handles they keep are already part of the
  // baseline.
  const long held = app_.use_count();
  auto installed = boost::asio::co_spawn(platform::runtime_executor(),
                                         download_and_install_update(**update, app_, true),
                                         boost::asio::use_future);
  // The window look and the exit are served by the main loop, which only this thread turns; simply
  // waiting on the future would hang. The 1 ms wait paces the loop, and FALSE keeps an iteration
  // from blocking.
  while (installed.wait_for(1ms) != std::future_status::ready)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(installed.get());
  EXPECT_TRUE(RELAUNCH_HIDDEN.load());
  // Another 100 ms or so of turning lets sources still queued on the loop run and drop the handles
  // they hold before the count is compared.
  for (int i = 0; i < 20; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  // A higher count would mean a handle was kept, a lower one that it was let go more often than it
  // was taken.
  EXPECT_EQ(app_.use_count(), held);
}

}  // namespace
}  // namespace quorvel::app
