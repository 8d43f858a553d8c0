// Installs against the fake cloud and a fake Vantle on loopback, on the shared world's temporary
// folders: its in-memory keyring holding the session and the pairing token, loopback Vantles
// allowed, no discovery, short durations, and a cloud client whose reads give up after a second.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/install_context.hpp"
#include "agent/pipeline.hpp"
#include "cloud/client.hpp"
#include "cloud/session.hpp"
#include "core_fixtures.hpp"
#include "core_world.hpp"
#include "digest.hpp"
#include "fake_cloud.hpp"
#include "fake_vantle.hpp"
#include "json/strict_json.hpp"
#include "run.hpp"
#include "secret_store.hpp"
#include "temp_dir.hpp"
#include "vantle/core_context.hpp"
#include "vantle/info.hpp"
#include "vantle/known.hpp"

namespace quorvel::agent_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using core_fixtures::fingerprint_of;
using ::quorvel::testing::run_sync;
using ::quorvel::testing::sha256_hex;

// Bytes that neither compress nor repeat, different for each seed.
inline std::string build_bytes(std::size_t size, unsigned seed = 1) {
  // Every byte is overwritten below, so the fill value never reaches the caller, and a size of 0
  // gives an empty string.
  std::string out(size, '\0');
  // A xorshift state of zero would stay zero for good and fill the whole build with zero bytes.
  // Adding 1 to the seed keeps seed 0 usable: it starts from the constant itself, and the default
  // seed 1 from twice the constant, wrapped to 64 bits.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Only the low eight bits of each 64-bit state become output, one state per byte, so the same
    // seed and size give the same bytes on every run.
    c = static_cast<char>(x);
  }
  return out;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  // An output stream does not create folders, so without this a path in a new folder would write
  // nothing and report nothing.
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are in the file when
  // the function returns. Binary mode keeps Windows from turning line feeds into two bytes, which
  // would change the file's size and hash.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline testing::FakeVantleOptions vantle_named(std::string name) {
  testing::FakeVantleOptions options;
  options.info.name = std::move(name);
  return options;
}

// The events handed to a run's progress callback, from whichever thread.
class EventLog {
 public:
  // The callback holds a bare pointer to this log, so the log has to outlive the run it is handed
  // to. The event is stored first and `also` is called after the lock is released, so `also` may
  // itself call events() or steps() without deadlocking on the mutex.
  agent::ProgressCallback callback(std::function<void(const agent::JobEvent&)> also = {}) {
    return [this, also = std::move(also)](const agent::JobEvent& event) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
      }
      if (also) also(event);
    };
  }
  std::vector<agent::JobEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The steps in order, each run of one step written once.
  std::vector<agent::JobStep> steps() const {
    std::vector<agent::JobStep> out;
    // Walks the copy that events() takes under the lock, so a run still adding events does not
    // disturb it. Only neighbours are merged: downloading, downloading, uploading, downloading
    // gives downloading, uploading, downloading.
    for (const auto& e : events())
      if (out.empty() || out.back() != e.step) out.push_back(e.step);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<agent::JobEvent> events_;
};

// Installs on the shared world: its Vantle context (uploads limited to 10 s) and in-memory
// keyring, and a cache folder of their own.
struct World : core_fixtures::CoreWorld {
  fs::path cache = root / "cache";
  std::shared_ptr<vantle::VantleContext> vantle_ctx = vantle_context();
  std::shared_ptr<cloud::CloudClient> cloud_client;
  std::shared_ptr<agent::InstallContext> ctx = std::make_shared<agent::InstallContext>();
  // 300 KiB, or 307200 bytes. claim() takes its hash and size from this member, so serving other
  // bytes through serve_build() gives a download that does not match the claim.
  std::string build = build_bytes(300 * 1024);
  testing::IssuedSession session;

  World() : CoreWorld("quorvel-install") {
    vantle_ctx->upload_timeout = 10s;

    auto settings = cloud::cloud_client_settings(cloud::cloud_user_agent("1.2.3"));
    settings.read_timeout = 1s;
    // A proxy set in the machine's environment must not come between the client and the fake cloud
    // on loopback.
    settings.use_environment_proxy = false;
    auto http = platform::net::HttpClient::create(std::move(settings));
    cloud_client = std::make_shared<cloud::CloudClient>(cloud.origin(), *http, secrets, 5s);

    ctx->link = std::make_shared<link::CoreLink>(link::CoreLink{cloud_client, vantle_ctx});
    ctx->cache_folder = cache;
    ctx->first_retry_delay = 20ms;
    ctx->finish_poll_interval = 50ms;
    // With a poll every 50 ms this leaves room for about twenty looks at the Vantle before the run
    // gives up waiting for the build to show.
    ctx->finish_deadline = 1s;
    ctx->progress_report_interval = 200ms;

    sign_in();
    know(device, fingerprint);
    cloud.route_authorised("PATCH", "/v1/desktop/vantle-jobs/job-1",
                           testing::ScriptedAnswer::json(200, R"({"ok":true})"));
    serve_build(build);
    // The Vantle lists the build once it has taken it.
    device.on_upload([this](const testing::UploadRecord&) { device.set_apps({installed_app()}); });
  }
  ~World() {
    // Both fakes belong to the base, which is destroyed after this struct's own members. Stopping
    // them here ends their serving while the client, the context and the build still exist.
    device.stop();
    cloud.stop();
  }

  // Hides the base's method of the same name and keeps the issued session for tests that need its
  // tokens. The qualified call is what stops it from calling itself.
  void sign_in() { session = CoreWorld::sign_in(); }

  // Another fake Vantle known and paired too; every known entry is kept.
  void know(const testing::FakeVantle& vantle, const std::string& print) {
    // ASSERT_TRUE needs a function that returns void, which is one reason this is not written out
    // in the constructor. A failed assertion leaves this function early, but the caller carries
    // on.
    auto list = vantle::load_known_vantles(data_folder / "vantles.json");
    vantle::KnownVantle entry;
    entry.fingerprint = print;
    entry.address = vantle.address_text();
    list.push_back(entry);
    ASSERT_TRUE(vantle::save_known_vantles(data_folder / "vantles.json", list));
    // The token is filed under the Vantle's fingerprint, so each known Vantle has its own secret
    // even though the fakes share one token value.
    ASSERT_TRUE(secrets->set("vantle-token." + print, testing::kFakeVantleToken));
  }

  static std::string download_path(std::string_view build_id = "b-1") {
    return fmt::format("/v1/builds/{}/download", build_id);
  }

  // Answers only for build b-1, the id that claim() names.
  void serve_build(const std::string& bytes) {
    cloud.route_authorised("GET", download_path(), build_answer(bytes));
  }

  static testing::ScriptedAnswer build_answer(const std::string& bytes) {
    auto answer = testing::ScriptedAnswer::json(200, bytes);
    answer.headers.emplace_back("Content-Type", "application/octet-stream");
    return answer;
  }

  // The default version code and the version name 1.2.0 match claim(), so the listed game looks
  // like the claimed build once uploaded. Another code stands for a different version already on
  // the Vantle.
  static testing::FakeVantleApp installed_app(std::int64_t version_code = 120) {
    return testing::FakeVantleApp{"app-1", "Star Run",   "com.example.game", std::nullopt,
                                  "1.2.0", version_code, std::nullopt};
  }

  // An empty `print` means the world's own Vantle; pass another fingerprint to aim the job at one
  // added with know(). The hash and size are worked out at the call, so change `build` before
  // claiming, not after.
  cloud::VantleJobClaim claim(std::string print = {}) const {
    cloud::VantleJobClaim c;
    c.job.id = "job-1";
    c.job.vantleId = "01HVANTLE";
    c.job.appId = "app-1";
    c.job.buildId = "b-1";
    c.job.status = "claimed";
    c.vantleFingerprint = print.empty() ? fingerprint : std::move(print);
    c.app = cloud::ClaimedApp{"app-1", "star-run", "Star Run", "android", "com.example.game"};
    c.build.id = "b-1";
    c.build.versionName = "1.2.0";
    c.build.versionCode = 120;
    c.build.sha256 = sha256_hex(build);
    c.build.size = static_cast<std::int64_t>(build.size());
    return c;
  }

  fs::path artifacts() const { return cache / "artifacts"; }
  // Built from the values in claim(): build id b-1, slug star-run, version name 1.2.0 and version
  // code 120. Change both together.
  fs::path cached_path() const { return artifacts() / "b-1-star-run-1.2.0-120.apk"; }

  std::vector<std::string> artifact_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error-code forms make a missing folder an empty list instead of an exception. The names
    // are sorted afterwards because a directory is read in no fixed order.
    for (fs::directory_iterator it(artifacts(), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The bodies of the job's status reports, in order.
  std::vector<std::string> reports() const {
    return cloud.bodies_to("PATCH", "/v1/desktop/vantle-jobs/job-1");
  }

  std::size_t device_requests(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : device.requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }

  // Blocks until the run has ended, so the pointer to `log` inside the callback stays valid for as
  // long as the run uses it.
  agent::InstallOutcome install(const cloud::VantleJobClaim& c,
                                std::shared_ptr<agent::JobHandle> handle, EventLog& log,
                                bool remove_first = false, bool switching = false,
                                std::function<void(const agent::JobEvent&)> also = {}) {
    return run_sync(agent::run_install(ctx, c, std::move(handle), log.callback(std::move(also)),
                                       remove_first, switching));
  }
};

inline std::shared_ptr<agent::JobHandle> new_handle() {
  return std::make_shared<agent::JobHandle>();
}

}  // namespace quorvel::agent_test
