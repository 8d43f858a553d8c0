// bench_install: installs one build of pseudo-random bytes from the fake cloud onto the fake
// Vantle, once through run_install (download, checksum, upload, finishing check) and once through
// curl -o + sha256sum + curl -F on the same peers, and prints both times, their ratio, the CPU
// time per GiB of each side and the peak RSS of the process that ran ours.
//
//   bench_install [--mib N] [--runs N] [--curl PATH]
//
// Both peers run in this process; our install and each command of the curl chain run as child
// processes, so their time, CPU time and memory are theirs alone. Everything stays on loopback.
// Goals, printed beside the figures: throughput ratio >= 1.0, CPU per GiB <= 0.6 of the chain's,
// peak RSS < 32 MiB. Nothing is asserted.
#include <sys/resource.h>

#include <fmt/core.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "../support/bench_support.hpp"
#include "agent/install_context.hpp"
#include "agent/pipeline.hpp"
#include "cloud/client.hpp"
#include "cloud/session.hpp"
#include "fake_cloud.hpp"
#include "fake_vantle.hpp"
#include "runtime/runtime.hpp"
#include "secret_store.hpp"
#include "vantle/core_context.hpp"
#include "vantle/info.hpp"
#include "vantle/known.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr double kRatioGoal = 1.0;
constexpr double kCpuGoal = 0.6;
constexpr double kRssGoalMib = 32.0;
// Used by the claim, the fake cloud's download route and the curl URL, which have to agree for
// both sides to fetch the same file.
constexpr std::string_view kBuildId = "bench-build";
// Ends in the job id that bench_claim sets; main answers PATCH requests on it.
constexpr std::string_view kJobPath = "/v1/desktop/vantle-jobs/job-1";

// install_child files the known entry, the device token and the claim under this one value, so all
// three point to the same device.
std::string fingerprint_of(const testing::FakeVantleInfo& info) {
  return *vantle::identity_fingerprint(
      vantle::VantleInfo{info.capabilities, info.model, info.name, info.os});
}

// What the child needs to act as the program: the peers, a session, the build's record, folders.
struct ChildArgs {
  // All fields are text because they travel on a command line. Their order must match argv(),
  // from() and the initialiser in main; swapping two would still compile.
  std::string origin, access, access_exp, refresh, refresh_exp, session, user;
  std::string vantle, fingerprint, sha, size, cache, data;

  std::vector<std::string> argv() const {
    return {"/proc/self/exe",
            "--install-child",
            origin,
            access,
            access_exp,
            refresh,
            refresh_exp,
            session,
            user,
            vantle,
            fingerprint,
            sha,
            size,
            cache,
            data};
  }
  static std::optional<ChildArgs> from(int argc, char** argv) {
    // The program, the flag and 13 fields make 15: argv[2] is the origin and argv[14] the data
    // folder.
    if (argc != 15) return std::nullopt;
    ChildArgs a;
    std::string* fields[] = {&a.origin,  &a.access, &a.access_exp, &a.refresh,     &a.refresh_exp,
                             &a.session, &a.user,   &a.vantle,     &a.fingerprint, &a.sha,
                             &a.size,    &a.cache,  &a.data};
    for (int i = 0; i < 13; ++i) *fields[i] = argv[i + 2];
    return a;
  }
};

// Builds the claim that run_install gets. The app id, package name, version name and version code
// appear again in the app that main's upload hook puts on the device, so change them together.
cloud::VantleJobClaim bench_claim(const ChildArgs& a) {
  cloud::VantleJobClaim c;
  c.job.id = "job-1";
  c.job.vantleId = "01HVANTLE";
  c.job.appId = "app-1";
  c.job.buildId = std::string(kBuildId);
  c.job.status = "claimed";
  c.vantleFingerprint = a.fingerprint;
  c.app = cloud::ClaimedApp{"app-1", "bench", "Bench", "android", "com.example.game"};
  c.build.id = std::string(kBuildId);
  c.build.versionName = "1.0";
  c.build.versionCode = 1;
  c.build.sha256 = a.sha;
  // stoll throws on text that is not a number; main fills the field from an integer.
  c.build.size = std::stoll(a.size);
  return c;
}

// --install-child ...: one run_install; prints the seconds at which each step began, then "ok"
// or "error TEXT".
int install_child(const ChildArgs& a) {
  // Filled before use, then shared by the Vantle context and the cloud client, so both work from
  // the same session and tokens.
  auto secrets = std::make_shared<core::MemorySecretStore>();
  (void)secrets->set(
      "session", cloud::session_json({a.refresh, std::stoll(a.refresh_exp), a.session, a.user}));
  (void)secrets->set("session-access",
                     cloud::access_token_json({a.access, std::stoll(a.access_exp)}));
  (void)secrets->set("vantle-token." + a.fingerprint, testing::kFakeVantleToken);
  // The entry must be on disk before new_known_store is handed the same folder below.
  vantle::KnownVantle entry;
  entry.fingerprint = a.fingerprint;
  entry.address = a.vantle;
  if (!vantle::save_known_vantles(fs::path(a.data) / "vantles.json", {entry})) {
    // Errors go to standard output as the last line, because run_ours takes its verdict from
    // there.
    std::printf("error the known-Vantles file could not be written\n");
    return 1;
  }
  auto vctx = std::make_shared<vantle::VantleContext>();
  vctx->data_folder = a.data;
  vctx->secrets = secrets;
  vctx->client = vantle::new_vantle_client();
  vctx->known = vantle::new_known_store(a.data);
  // Sweep and mDNS are off; the device's address is in the entry saved above.
  vctx->sweep = false;
  vctx->mdns = vantle::MdnsSetting::off;
  vctx->allow_loopback = true;
  cloud::CloudClientOptions options;
  options.origin = a.origin;
  options.version = "bench";
  options.store = secrets;
  options.allow_loopback_http = true;
  auto client = cloud::CloudClient::create(std::move(options));
  if (!client) {
    std::printf("error %s\n", client.error().c_str());
    return 1;
  }
  auto ctx = std::make_shared<agent::InstallContext>();
  ctx->link = std::make_shared<link::CoreLink>(link::CoreLink{*client, vctx});
  ctx->cache_folder = a.cache;

  // The callback may run on a runtime thread while this one waits in get(), so the map is guarded.
  std::mutex mutex;
  std::map<agent::JobStep, double> began;
  const auto start = Clock::now();
  agent::ProgressCallback progress = [&](const agent::JobEvent& e) {
    std::lock_guard lock(mutex);
    // try_emplace keeps the first time seen for a step, so later events of the same step do not
    // move its start.
    began.try_emplace(e.step, std::chrono::duration<double>(Clock::now() - start).count());
  };
  auto strand = boost::asio::make_strand(platform::runtime_executor());
  // Blocks this thread until the install has ended; an exception thrown inside comes out of get().
  auto outcome = boost::asio::co_spawn(
                     strand,
                     agent::run_install(ctx, bench_claim(a), std::make_shared<agent::JobHandle>(),
                                        progress, false, false),
                     boost::asio::use_future)
                     .get();
  // Taken before the printing and the shutdown, so the step times leave both out. run_ours times
  // the whole process separately.
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  // The map sorts by the step's enum value, not by the time it began.
  for (const auto& [step, at] : began)
    std::printf("step %s %.3f\n", std::string(agent::job_step_word(step)).c_str(), at);
  std::printf("step end %.3f\n", total);
  // The context goes first, as its link holds a copy of the client handle; both are released while
  // the runtime is still up.
  ctx.reset();
  client->reset();
  platform::shutdown_runtime();
  if (const auto* failed = std::get_if<agent::Failed>(&outcome)) {
    std::printf("error %s\n", failed->failure.message.c_str());
    return 1;
  }
  // Any ending other than Installed is an error too; the index tells which alternative of the
  // variant it was.
  if (!std::holds_alternative<agent::Installed>(outcome)) {
    std::printf("error the install ended with outcome %zu\n", outcome.index());
    return 1;
  }
  // This has to stay the last line: run_ours accepts a run only when it ends in this word with
  // exit code 0.
  std::printf("ok\n");
  return 0;
}

// One run of either side. The curl chain leaves rss_kib and steps at their defaults.
struct Figure {
  double seconds = 0;
  double cpu = 0;
  long rss_kib = 0;
  bool intact = false;
  std::string steps;
};

std::optional<Figure> run_ours(const ChildArgs& args, testing::FakeVantle& device,
                               const std::string& sha) {
  // Makes last_upload() below speak of this run alone.
  device.clear_records();
  const auto start = Clock::now();
  auto child = bench::Child::spawn(args.argv(), false);
  if (!child) return std::nullopt;
  Figure fig;
  std::optional<std::string> last;
  // Reads until the child's output ends and keeps the last line as the verdict. A line "step end
  // 1.500" is added to the steps as " end 1.500s".
  while (auto line = child->line()) {
    if (line->starts_with("step ")) fig.steps += " " + line->substr(5) + "s";
    last = line;
  }
  struct rusage usage {};
  const int rc = child->wait(&usage);
  // Covers the child from spawn to exit, so process start-up counts against our side just as it
  // does for each command of the chain.
  fig.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fig.cpu = bench::cpu_seconds(usage);
  // Linux reports ru_maxrss in KiB.
  fig.rss_kib = usage.ru_maxrss;
  // An empty optional is unequal to "ok", so a child that printed nothing fails here even with
  // exit code 0.
  if (rc != 0 || last != "ok") {
    std::fprintf(stderr, "our install failed: %s\n", last ? last->c_str() : "no output");
    return std::nullopt;
  }
  const auto upload = device.last_upload();
  // A mismatch does not discard the run: the times are kept, and main reports the flag and lets it
  // decide the exit code.
  fig.intact =
      upload && upload->complete && !upload->parts.empty() && upload->parts[0].sha256 == sha;
  return fig;
}

// One command of the chain; its stdout's first line, exit code and resource use.
struct Ran {
  // Stays -1 when the spawn fails, which the chain then treats like any failed command.
  int rc = -1;
  std::string line;
  struct rusage usage {};
};

Ran run_command(const std::vector<std::string>& argv) {
  Ran ran;
  auto child = bench::Child::spawn(argv, true);
  if (!child) return ran;
  ran.line = child->line().value_or("");
  // Drains the remaining output, so the child cannot block on a full pipe while wait() waits for
  // it.
  while (child->line()) {
  }
  ran.rc = child->wait(&ran.usage);
  return ran;
}

// Runs the three commands one after another and judges them only at the end: after a failed
// download the other two still run, and then the whole run is dropped.
std::optional<Figure> run_curl_chain(const std::string& curl, const std::string& origin,
                                     const std::string& access, const std::string& vantle,
                                     const fs::path& dir, testing::FakeVantle& device,
                                     const std::string& sha) {
  device.clear_records();
  const fs::path file = dir / "curl-download.apk";
  const auto start = Clock::now();
  // The body goes to the file, so the status code from -w is the first line on standard output.
  const Ran download =
      run_command({curl, "-sS", "-o", file.string(), "-H", "Authorization: Bearer " + access, "-w",
                   "%{http_code}\n", origin + "/v1/builds/" + std::string(kBuildId) + "/download"});
  const Ran digest = run_command({"sha256sum", file.string()});
  const Ran upload = run_command({curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}\n", "-H",
                                  "Authorization: Bearer " + std::string(testing::kFakeVantleToken),
                                  "-F", "file=@" + file.string() + ";type=application/zip",
                                  "http://" + vantle + "/v1/apps"});
  Figure fig;
  // Read before the file is removed, so the clean-up is not timed.
  fig.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fig.cpu = bench::cpu_seconds(download.usage) + bench::cpu_seconds(digest.usage) +
            bench::cpu_seconds(upload.usage);
  std::error_code ec;
  fs::remove(file, ec);
  // Without its --fail option curl exits with 0 on an HTTP error such as 404, so the status line
  // is checked beside the exit code.
  if (download.rc != 0 || download.line != "200" || digest.rc != 0 || upload.rc != 0 ||
      upload.line != "200") {
    std::fprintf(stderr, "the curl chain failed: %s / %s / %s\n", download.line.c_str(),
                 digest.line.c_str(), upload.line.c_str());
    return std::nullopt;
  }
  const auto record = device.last_upload();
  // sha256sum prints the digest at the start of its line, hence the prefix test. Both the file on
  // disk and the part the device received must match the original.
  fig.intact = digest.line.starts_with(sha) && record && record->complete &&
               !record->parts.empty() && record->parts[0].sha256 == sha;
  return fig;
}

// Exit code 2 marks bad arguments; failed or damaged runs give 1.
int usage() {
  std::fprintf(stderr, "usage: bench_install [--mib N] [--runs N] [--curl PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the options, as this flag comes from ChildArgs::argv() and is followed by bare
  // values.
  if (argc >= 2 && std::string_view(argv[1]) == "--install-child") {
    auto args = ChildArgs::from(argc, argv);
    return args ? install_child(*args) : usage();
  }
  std::uint64_t mib = 512;
  int runs = 3;
  std::string curl = "curl";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // An option in last place has no value, so it fails all three tests and ends in usage().
    if (i + 1 < argc && a == "--mib") {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && a == "--runs") {
      runs = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--curl") {
      curl = argv[++i];
    } else {
      return usage();
    }
  }
  // strtoull and atoi return 0 for text without a number, so such values are refused here as well.
  if (mib == 0 || runs <= 0) return usage();
  // curl obeys these variables and child processes inherit them; a proxy would take the traffic
  // off the direct loopback path being timed.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);

  char tmpl[] = "/tmp/bench_install.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path build = dir / "build.apk";
  std::printf("writing %llu MiB of pseudo-random bytes to %s\n",
              static_cast<unsigned long long>(mib), build.c_str());
  std::fflush(stdout);
  // The digest of the written file is the reference for every intact check on both sides.
  const auto sha = bench::write_random_file(build, mib);
  // Becomes 0 only after all runs have finished with intact bytes.
  int exit_code = 1;
  if (!sha) {
    std::fprintf(stderr, "could not write %s\n", build.c_str());
  } else {
    // Both peers live in this block, so they are gone before the folder holding the served file is
    // deleted.
    testing::FakeCloud cloud;
    const std::int64_t now = cloud::unix_now_ms();
    const std::int64_t day = 24LL * 3600 * 1000;
    // The access token lasts a day and the refresh token 30, far longer than a usual benchmark
    // takes.
    const auto session = cloud.issue_session("user-1", now + day, now + 30 * day);
    cloud.route_authorised("GET", fmt::format("/v1/builds/{}/download", kBuildId),
                           testing::ScriptedAnswer::file(build.string()));
    cloud.route("PATCH", std::string(kJobPath), testing::ScriptedAnswer::json(200, "{}"));
    testing::FakeVantle device;
    // Once an upload arrives, the device lists the app with the package and version that
    // bench_claim names.
    device.on_upload([&device](const testing::UploadRecord&) {
      device.set_apps({testing::FakeVantleApp{"app-1", "Bench", "com.example.game", std::nullopt,
                                              "1.0", 1, std::nullopt}});
    });

    // Filled by position, in the order the fields are declared. The size is in bytes: 512 MiB
    // becomes 536870912.
    ChildArgs args{cloud.origin(),
                   session.access_token,
                   std::to_string(session.access_expires_at),
                   session.refresh_token,
                   std::to_string(session.refresh_expires_at),
                   session.session_id,
                   session.user_id,
                   device.address_text(),
                   fingerprint_of(testing::FakeVantleInfo{}),
                   *sha,
                   std::to_string(mib * 1024 * 1024),
                   (dir / "cache").string(),
                   (dir / "data").string()};
    std::printf("fake cloud at %s, fake Vantle at %s, %d run(s) each, best run counts\n",
                cloud.origin().c_str(), device.address_text().c_str(), runs);
    std::fflush(stdout);

    std::optional<Figure> ours, theirs;
    bool intact = true;
    // The two sides take turns, so a slow spell of the machine is less likely to fall on one side
    // only.
    for (int r = 0; r < runs; ++r) {
      auto o = run_ours(args, device, *sha);
      auto c = run_curl_chain(curl, cloud.origin(), session.access_token, device.address_text(),
                              dir, device, *sha);
      // One failed run voids the comparison: with `ours` empty the summary is skipped and the exit
      // code stays 1.
      if (!o || !c) {
        ours.reset();
        break;
      }
      std::printf("  run %d: ours %.3f s (cpu %.3f s), curl chain %.3f s (cpu %.3f s)\n", r + 1,
                  o->seconds, o->cpu, c->seconds, c->cpu);
      std::printf("         our steps began at:%s\n", o->steps.c_str());
      std::fflush(stdout);
      // One damaged transfer on either side marks the whole benchmark, even if that run is not the
      // one reported.
      intact = intact && o->intact && c->intact;
      if (!ours || o->seconds < ours->seconds) ours = o;
      if (!theirs || c->seconds < theirs->seconds) theirs = c;
      ours->rss_kib = std::max(ours->rss_kib, o->rss_kib);
      ours->cpu = std::min(ours->cpu, o->cpu);
      theirs->cpu = std::min(theirs->cpu, c->cpu);
    }
    if (ours && theirs) {
      const double gib = static_cast<double>(mib) / 1024.0;
      // Both sides move the same bytes, so the inverse ratio of the times is the throughput ratio:
      // 2.0 s for ours against 2.5 s for the chain gives 1.25, which meets the goal.
      const double ratio = theirs->seconds / ours->seconds;
      // With 512 MiB, gib is 0.5, so 0.4 s of CPU time shows as 0.8 s per GiB.
      const double our_cpu = ours->cpu / gib;
      const double their_cpu = theirs->cpu / gib;
      const double cpu_ratio = our_cpu / their_cpu;
      const double rss = static_cast<double>(ours->rss_kib) / 1024.0;
      std::printf("size:                        %8llu MiB\n", static_cast<unsigned long long>(mib));
      std::printf("ours (run_install):          %8.3f s  %8.1f MiB/s\n", ours->seconds,
                  static_cast<double>(mib) / ours->seconds);
      std::printf("curl -o, sha256sum, curl -F: %8.3f s  %8.1f MiB/s\n", theirs->seconds,
                  static_cast<double>(mib) / theirs->seconds);
      std::printf("throughput ratio ours/chain: %8.3f    (goal >= %.1f: %s)\n", ratio, kRatioGoal,
                  ratio >= kRatioGoal ? "met" : "NOT met");
      std::printf("CPU per GiB, ours:           %8.3f s\n", our_cpu);
      std::printf("CPU per GiB, curl chain:     %8.3f s\n", their_cpu);
      std::printf("CPU ratio ours/chain:        %8.3f    (goal <= %.1f: %s)\n", cpu_ratio, kCpuGoal,
                  cpu_ratio <= kCpuGoal ? "met" : "NOT met");
      std::printf("our peak RSS:                %8.1f MiB (goal < %.0f MiB: %s)\n", rss,
                  kRssGoalMib, rss < kRssGoalMib ? "met" : "NOT met");
      std::printf("bytes received intact:       %s\n", intact ? "yes (SHA-256)" : "NO");
      // Only the integrity of the bytes decides the exit code; a missed goal is just printed.
      exit_code = intact ? 0 : 1;
    }
  }
  std::error_code ec;
  // Also runs after a failure, and a removal error does not change the exit code.
  fs::remove_all(dir, ec);
  return exit_code;
}
