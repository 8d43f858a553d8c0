// The background agent of the real program, idle and woken by the realtime channel. The program
// runs under Xvfb with a session bus of its own and a real keyring daemon holding a stored
// session, two paired fake Vantles in its known-Vantles file, the fake cloud as its API origin,
// soketi (on 127.0.0.1) as its realtime server and an empty storefront page of the fake site.
// Once the channel is live and the first passes are over, the program is left idle: its CPU
// time (the program's own process, and with its web processes), its wake-ups (context switches
// of every thread) and the requests it sends to the cloud and to the Vantles, per minute and by
// route. Then a number of realtime events, each after the cloud queued a new job for one of the
// Vantles: the time from sending the event to the claim request reaching the cloud (the claim is
// refused with 409, so nothing is installed). Prints figures and medians; asserts nothing.
//
// Usage: bench_agent [--settle S] [--idle S] [--events N] [--program PATH]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/session.hpp"
#include "common/bench_common.hpp"
#include "fake_cloud.hpp"
#include "fake_site.hpp"
#include "fake_vantle.hpp"
#include "keychain_store.hpp"
#include "soketi_server.hpp"
#include "vantle/info.hpp"
#include "vantle/known.hpp"

namespace {

namespace qb = quorvel::bench;
namespace fs = std::filesystem;
using qb::Clock;
using quorvel::testing::FakeCloud;
using quorvel::testing::FakeVantle;
using quorvel::testing::ScriptedAnswer;
using namespace std::chrono_literals;

constexpr std::string_view kUser = "user-1";
constexpr std::string_view kChannel = "private-user-user-1";
constexpr std::string_view kAppId = "01HX0000000000000000000APP";

struct Options {
  int settle_s = 20;  // after the channel is live, before the idle spell
  int idle_s = 60;
  int events = 7;
  std::string program = QUORVEL_BIN;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  if (!qb::read_options(argc, argv,
                        {{"--settle", &o.settle_s}, {"--idle", &o.idle_s}, {"--events", &o.events}},
                        {{"--program", &o.program}})) {
    return std::nullopt;
  }
  if (o.settle_s < 0 || o.idle_s < 1 || o.events < 0) return std::nullopt;
  return o;
}

struct PairedVantle {
  std::unique_ptr<FakeVantle> device;
  std::string id;
  std::string name;
  std::string fingerprint;
};

PairedVantle make_vantle(std::string name, std::string id) {
  PairedVantle v;
  quorvel::testing::FakeVantleInfo info;
  info.name = name;
  v.device = std::make_unique<FakeVantle>();
  v.device->set_info(info);
  v.id = std::move(id);
  v.name = std::move(name);
  v.fingerprint = *quorvel::vantle::identity_fingerprint(
      quorvel::vantle::VantleInfo{info.capabilities, info.model, info.name, info.os});
  return v;
}

// What a signed-in user with these paired Vantles has stored: the session and its access token,
// "vantles.json" and each Vantle's pairing token.
bool store_signed_in(FakeCloud& cloud, const fs::path& data_folder,
                     const std::vector<PairedVantle>& vantles) {
  quorvel::core::KeychainStore keyring;
  const auto now = quorvel::cloud::unix_now_ms();
  const std::int64_t day = 24LL * 3600 * 1000;
  auto issued = cloud.issue_session(std::string(kUser), now + day, now + 30 * day);
  bool ok = keyring
                .set("session",
                     quorvel::cloud::session_json({issued.refresh_token, issued.refresh_expires_at,
                                                   issued.session_id, issued.user_id}))
                .has_value();
  ok = ok && keyring
                 .set("session-access", quorvel::cloud::access_token_json(
                                            {issued.access_token, issued.access_expires_at}))
                 .has_value();
  std::vector<quorvel::vantle::KnownVantle> known;
  for (const auto& v : vantles) {
    quorvel::vantle::KnownVantle entry;
    entry.fingerprint = v.fingerprint;
    entry.name = v.name;
    entry.address = v.device->address_text();
    entry.vantleId = v.id;
    known.push_back(std::move(entry));
    ok = ok &&
         keyring
             .set("vantle-token." + v.fingerprint, std::string(quorvel::testing::kFakeVantleToken))
             .has_value();
  }
  fs::create_directories(data_folder);
  return ok && quorvel::vantle::save_known_vantles(data_folder / "vantles.json", known).has_value();
}

// The claim requests as they reach the cloud, with the moment each arrived.
class Claims {
 public:
  void arrived(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      at_[path] = Clock::now();
    }
    changed_.notify_all();
  }
  std::optional<Clock::time_point> wait(const std::string& path, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return at_.contains(path); })) return std::nullopt;
    return at_[path];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> at_;
};

void route_cloud(FakeCloud& cloud, const quorvel::testing::SoketiApp& app,
                 const quorvel::testing::SoketiServer& soketi,
                 const std::vector<PairedVantle>& vantles) {
  cloud.route_authorised("PUT", "/v1/desktop", ScriptedAnswer::json(200, R"({"id":"desk-1"})"));
  cloud.route_authorised("GET", "/v1/me/vantle-jobs", ScriptedAnswer::json(200, R"({"items":[]})"));
  cloud.route_authorised(
      "GET", "/v1/me/library",
      ScriptedAnswer::json(
          200, fmt::format(R"({{"teams":[],"realtime":{{"key":"{}","wsUrl":"{}"}}}})", app.key,
                           soketi.ws_url())));
  cloud.route("POST", "/v1/me/realtime/auth",
              quorvel::testing::pusher_auth_route(cloud, app.key, app.secret));
  for (const auto& v : vantles) {
    cloud.route_authorised(
        "PUT", "/v1/desktop/vantles/" + v.fingerprint,
        ScriptedAnswer::json(200, fmt::format(R"({{"vantle":{{"id":"{}","name":"{}",)"
                                              R"("fingerprint":"{}","reach":[],)"
                                              R"("autoUpdate":false,"createdAt":5}},"due":[]}})",
                                              v.id, v.name, v.fingerprint)));
  }
}

// --- the program's use of the machine -----------------------------------------------------------

// One thread's CPU time and context switches so far.
struct ThreadSample {
  pid_t process = 0;
  std::string name;
  std::uint64_t cpu_ns = 0;
  long switches = 0;
};

// Every thread of the process tree, by thread id.
using Snapshot = std::map<pid_t, ThreadSample>;

std::optional<ThreadSample> thread_sample(pid_t process, const fs::path& task) {
  ThreadSample t;
  t.process = process;
  std::ifstream sched(task / "schedstat");
  if (!(sched >> t.cpu_ns)) return std::nullopt;
  std::ifstream comm(task / "comm");
  std::getline(comm, t.name);
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") ||
        line.starts_with("nonvoluntary_ctxt_switches:")) {
      t.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return t;
}

Snapshot snapshot(pid_t root) {
  Snapshot out;
  for (pid_t pid : qb::process_tree(root)) {
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      pid_t tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
      if (auto t = thread_sample(pid, task.path())) out[tid] = std::move(*t);
    }
  }
  return out;
}

// What each thread used between two snapshots (a thread born meanwhile counts whole; one that
// ended meanwhile is missing).
std::vector<ThreadSample> used_between(const Snapshot& before, const Snapshot& after) {
  std::vector<ThreadSample> out;
  for (const auto& [tid, t] : after) {
    ThreadSample used = t;
    if (auto it = before.find(tid); it != before.end()) {
      used.cpu_ns -= std::min(used.cpu_ns, it->second.cpu_ns);
      used.switches -= it->second.switches;
    }
    out.push_back(std::move(used));
  }
  return out;
}

struct Totals {
  double cpu_s = 0;
  long switches = 0;
  int threads = 0;
};

// The threads of `process` (or of the whole tree when 0) by thread name, and their sum.
std::map<std::string, Totals> by_thread_name(const std::vector<ThreadSample>& used, pid_t process,
                                             Totals& sum) {
  std::map<std::string, Totals> out;
  for (const auto& t : used) {
    if (process != 0 && t.process != process) continue;
    for (Totals* into : {&out[t.name], &sum}) {
      into->cpu_s += static_cast<double>(t.cpu_ns) / 1e9;
      into->switches += t.switches;
      ++into->threads;
    }
  }
  return out;
}

std::string log_text(const fs::path& data_folder) {
  std::ifstream in(data_folder / "logs" / "quorvel.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_log(const fs::path& data_folder, std::string_view text, Clock::duration limit,
              pid_t pid) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (log_text(data_folder).find(text) != std::string::npos) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::map<std::string, std::size_t> by_route(const std::vector<std::string>& requests) {
  std::map<std::string, std::size_t> out;
  for (const auto& r : requests) ++out[r];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--settle S] [--idle S] [--events N] [--program PATH]\n",
                 argv[0]);
    return 2;
  }
  const Options& o = *options;
  qb::ensure_display_and_bus(argc, argv);
  if (auto why = quorvel::testing::SoketiServer::unavailable()) {
    std::fprintf(stderr, "soketi cannot run here: %s\n", why->c_str());
    return 1;
  }

  qb::Scratch scratch;
  // The keyring daemon and this process's own keyring calls use the scratch home.
  scratch.apply_to_this_process();
  if (!scratch.start_keyring()) {
    std::fprintf(stderr, "gnome-keyring-daemon could not be started\n");
    return 1;
  }

  quorvel::testing::SoketiApp app;
  quorvel::testing::SoketiServer soketi(app);
  if (!soketi.start()) {
    std::fprintf(stderr, "soketi did not start:\n%s\n", soketi.log().c_str());
    return 1;
  }
  FakeCloud cloud;
  auto site = quorvel::testing::FakeSite::start();
  std::vector<PairedVantle> vantles;
  vantles.push_back(make_vantle("Living Room", "01HX000000000000000000VAN1"));
  vantles.push_back(make_vantle("Study", "01HX000000000000000000VAN2"));
  auto claims = std::make_shared<Claims>();
  route_cloud(cloud, app, soketi, vantles);

  const fs::path data_folder = scratch.root() / "data" / "app.quorvel.desktop";
  if (!store_signed_in(cloud, data_folder, vantles)) {
    std::fprintf(stderr, "the session and the paired Vantles could not be stored\n");
    return 1;
  }

  const std::string origin = site->origin();
  auto env =
      scratch.environment({"QUORVEL_SITE_ORIGIN=" + origin, "QUORVEL_DOWNLOAD_ORIGIN=" + origin,
                           "QUORVEL_API_ORIGIN=" + cloud.origin(), "QUORVEL_ALLOW_LOOPBACK=1",
                           "QUORVEL_NO_SWEEP=1", "QUORVEL_NO_MDNS=1"});
  std::printf("program: %s (%s build)\n", o.program.c_str(), QUORVEL_BUILD_TYPE);
  std::printf("cloud %s, soketi %s, storefront %s, Vantles %s and %s\n", cloud.origin().c_str(),
              soketi.ws_url().c_str(), origin.c_str(), vantles[0].device->address_text().c_str(),
              vantles[1].device->address_text().c_str());
  std::fflush(stdout);

  const auto launched = Clock::now();
  pid_t pid = qb::launch({o.program}, env);
  if (pid <= 0 ||
      !wait_log(data_folder, "realtime: listening for news of this account", 60s, pid)) {
    std::fprintf(stderr, "the realtime channel did not come up; the program's log:\n%s\n",
                 log_text(data_folder).c_str());
    qb::stop_tree(pid);
    return 1;
  }
  std::printf("launch -> realtime channel live: %.0f ms\n", qb::ms_since(launched));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(o.settle_s));

  // --- idle ---
  const std::size_t cloud_before = cloud.requests().size();
  std::vector<std::size_t> vantle_before;
  for (const auto& v : vantles) vantle_before.push_back(v.device->request_count());
  const double load_before = qb::load_average();
  const Snapshot before = snapshot(pid);
  const auto idle_from = Clock::now();
  // The spell in windows of ten seconds, for a median that one busy moment does not move.
  std::vector<double> window_cpu_percent;
  Snapshot last = before;
  // Threads of the program that end during the spell (a pool's idle threads), as last seen.
  Snapshot ended;
  for (int at = 10; at <= o.idle_s; at += 10) {
    std::this_thread::sleep_until(idle_from + std::chrono::seconds(at));
    Snapshot now = snapshot(pid);
    Totals window;
    (void)by_thread_name(used_between(last, now), pid, window);
    window_cpu_percent.push_back(100.0 * window.cpu_s / 10.0);
    for (const auto& [tid, t] : last) {
      if (t.process == pid && !now.contains(tid)) ended[tid] = t;
    }
    last = std::move(now);
  }
  std::this_thread::sleep_until(idle_from + std::chrono::seconds(o.idle_s));
  const Snapshot after = snapshot(pid);
  const double idle_s = std::chrono::duration<double>(Clock::now() - idle_from).count();
  const double per_min = 60.0 / idle_s;
  const auto used = used_between(before, after);
  Totals own, tree;
  const auto own_threads = by_thread_name(used, pid, own);
  (void)by_thread_name(used, 0, tree);

  std::vector<std::string> cloud_requests;
  auto records = cloud.requests();
  for (std::size_t i = cloud_before; i < records.size(); ++i)
    cloud_requests.push_back(records[i].method + " " + records[i].path);
  std::vector<std::string> vantle_requests;
  for (std::size_t k = 0; k < vantles.size(); ++k) {
    auto seen = vantles[k].device->requests();
    for (std::size_t i = vantle_before[k]; i < seen.size(); ++i)
      vantle_requests.push_back(
          fmt::format("Vantle {} {} {}", k + 1, seen[i].method, seen[i].path));
  }

  std::printf(
      "\nidle for %.1f s (after %d s of settling), load average %.1f then %.1f on %u "
      "processors:\n",
      idle_s, o.settle_s, load_before, qb::load_average(), std::thread::hardware_concurrency());
  std::printf(
      "  CPU, the program's process:  %7.4f s = %6.3f %% of one core; %7.1f wake-ups a minute\n",
      own.cpu_s, 100.0 * own.cpu_s / idle_s, static_cast<double>(own.switches) * per_min);
  for (const auto& [name, t] : own_threads) {
    if (t.switches == 0 && t.cpu_s == 0) continue;
    std::printf("    %-16s (%2d threads) %7.4f s, %7.1f wake-ups a minute\n", name.c_str(),
                t.threads, t.cpu_s, static_cast<double>(t.switches) * per_min);
  }
  std::printf(
      "  CPU, with its web processes: %7.4f s = %6.3f %% of one core; %7.1f wake-ups a minute\n",
      tree.cpu_s, 100.0 * tree.cpu_s / idle_s, static_cast<double>(tree.switches) * per_min);
  std::printf("  (wake-ups: context switches of the threads alive at the end)\n");
  if (!ended.empty()) {
    Totals gone;
    (void)by_thread_name(used_between(before, ended), pid, gone);
    std::printf(
        "  threads of the program that ended during the spell: %d, with %.1f wake-ups a minute "
        "until their last 10 s sample (not in the figures above)\n",
        gone.threads, static_cast<double>(gone.switches) * per_min);
  }
  if (!window_cpu_percent.empty()) {
    std::printf("  CPU of the program's process in windows of 10 s, %% of one core:");
    for (double p : window_cpu_percent) std::printf(" %.3f", p);
    std::printf("\n");
  }
  std::printf("  cloud requests: %.1f a minute\n",
              static_cast<double>(cloud_requests.size()) * per_min);
  for (const auto& [route, count] : by_route(cloud_requests))
    std::printf("    %-48s %5.1f a minute\n", route.c_str(), static_cast<double>(count) * per_min);
  std::printf("  Vantle requests: %.1f a minute\n",
              static_cast<double>(vantle_requests.size()) * per_min);
  for (const auto& [route, count] : by_route(vantle_requests))
    std::printf("    %-48s %5.1f a minute\n", route.c_str(), static_cast<double>(count) * per_min);
  std::fflush(stdout);

  // --- realtime event -> claim ---
  std::vector<double> latencies;
  if (o.events > 0) std::printf("\nrealtime event -> claim request at the cloud:\n");
  for (int i = 1; i <= o.events; ++i) {
    const PairedVantle& v = vantles[static_cast<std::size_t>(i - 1) % vantles.size()];
    const std::string job = fmt::format("01HXB{:021d}", i);
    cloud.route_authorised(
        "GET", "/v1/me/vantle-jobs",
        ScriptedAnswer::json(200, fmt::format(R"({{"items":[{{"id":"{}","vantleId":"{}",)"
                                              R"("appId":"{}","status":"queued"}}]}})",
                                              job, v.id, kAppId)));
    const std::string claim_path = "/v1/desktop/vantle-jobs/" + job + "/claim";
    // The claim is refused; its arrival is what is timed.
    cloud.route("POST", claim_path, [claims](const quorvel::testing::CloudRequestRecord& request) {
      claims->arrived(request.path);
      return quorvel::testing::cloud_error(409, "conflict", "Taken.");
    });
    const auto sent = Clock::now();
    if (!soketi.trigger(kChannel, "job.updated")) {
      std::printf("  event %d: soketi did not take it\n", i);
      continue;
    }
    auto at = claims->wait(claim_path, 20s);
    if (at) {
      latencies.push_back(std::chrono::duration<double, std::milli>(*at - sent).count());
      std::printf("  event %d: %7.1f ms\n", i, latencies.back());
    } else {
      std::printf("  event %d: no claim within 20 s\n", i);
    }
    std::fflush(stdout);
    cloud.route_authorised("GET", "/v1/me/vantle-jobs",
                           ScriptedAnswer::json(200, R"({"items":[]})"));
    // Past the realtime task's spacing of pokes, so that each event wakes the loop anew.
    std::this_thread::sleep_for(3s);
  }
  qb::stop_tree(pid);

  std::printf("\nmedians:\n");
  std::printf(
      "  idle CPU, the program's process: %.3f %% of one core over the spell, %.3f %% the median "
      "window (goal < 0.1 %%)\n",
      100.0 * own.cpu_s / idle_s, qb::median(window_cpu_percent));
  std::printf("  cloud requests while idle: %.1f a minute\n",
              static_cast<double>(cloud_requests.size()) * per_min);
  if (!latencies.empty()) {
    std::printf(
        "  realtime event -> claim: %.1f ms (min %.1f, max %.1f, %zu events; goal < 250 ms)\n",
        qb::median(latencies), *std::min_element(latencies.begin(), latencies.end()),
        *std::max_element(latencies.begin(), latencies.end()), latencies.size());
  }
  std::printf("figures only\n");
  return 0;
}
