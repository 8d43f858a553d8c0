// Start-up of the program: from exec to the first finished load of the built-in page, and the
// main process's resident memory then. Runs the program several times under Xvfb inside a
// D-Bus session of its own (re-executing itself there when started outside one), with fresh
// folders each time and the storefront unreachable on loopback. Prints figures; asserts
// nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoaded = "load quorvel-app://localhost/index.html";
constexpr int kRuns = 7;

bool trace_has(const fs::path& trace) {
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line == kLoaded) return true;
  }
  return false;
}

// A field of /proc/<pid>/status in KiB ("VmRSS:", "RssAnon:").
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

struct Sample {
  double ms;
  long rss_kib;
  long anon_kib;  // the part that is not pages of mapped files (shared libraries)
};

std::optional<Sample> one_run(int index) {
  char pattern[] = "/tmp/quorvel-bench-XXXXXX";
  if (!mkdtemp(pattern)) return std::nullopt;
  fs::path root = pattern;
  for (const char* sub : {"home", "config", "data", "cache"}) fs::create_directories(root / sub);
  fs::path trace = root / "trace.txt";

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("QUORVEL_", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
        entry.rfind("XDG_", 0) == 0) {
      continue;
    }
    env_text.push_back(entry);
  }
  // Port 9 on loopback: nothing answers, so the probe ends at once and the window stays.
  for (std::string extra :
       {"HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "data").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
        "QUORVEL_TEST_TRACE=" + trace.string(),
        std::string("QUORVEL_SITE_ORIGIN=http://127.0.0.1:9"),
        std::string("QUORVEL_DOWNLOAD_ORIGIN=http://127.0.0.1:9"),
        std::string("WEBKIT_DISABLE_DMABUF_RENDERER=1"), std::string("NO_AT_BRIDGE=1")}) {
    env_text.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = QUORVEL_BIN;
  char* argv[] = {bin.data(), nullptr};

  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  std::optional<Sample> sample;
  while (Clock::now() - start < std::chrono::seconds(30)) {
    if (trace_has(trace)) {
      auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      sample = Sample{elapsed, status_kib(pid, "VmRSS:"), status_kib(pid, "RssAnon:")};
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (sample) {
    std::printf("run %d: %.1f ms to the built-in page, RSS %.1f MiB (anonymous %.1f MiB)\n", index,
                sample->ms, sample->rss_kib / 1024.0, sample->anon_kib / 1024.0);
  } else {
    std::printf("run %d: the built-in page did not finish loading within 30 s\n", index);
  }
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // Start again inside a D-Bus session and an X server of our own.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> args{const_cast<char*>("dbus-run-session"),
                            const_cast<char*>("--"),
                            const_cast<char*>("xvfb-run"),
                            const_cast<char*>("-a"),
                            const_cast<char*>("-s"),
                            const_cast<char*>("-screen 0 1280x1024x24 -nolisten tcp"),
                            self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("dbus-run-session");
    return 1;
  }
  // The first run warms the caches (fonts, WebKit's own files) and is not counted.
  one_run(0);
  std::vector<Sample> samples;
  for (int i = 1; i <= kRuns; ++i) {
    if (auto s = one_run(i)) samples.push_back(*s);
  }
  if (samples.empty()) {
    std::printf("no figures\n");
    return 1;
  }
  auto by_ms = samples;
  std::sort(by_ms.begin(), by_ms.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
  auto by_rss = samples;
  std::sort(by_rss.begin(), by_rss.end(), [](auto& a, auto& b) { return a.rss_kib < b.rss_kib; });
  const auto& median_ms = by_ms[by_ms.size() / 2];
  const auto& median_rss = by_rss[by_rss.size() / 2];
  std::printf("startup to built-in page: median %.1f ms (min %.1f, max %.1f); goal under 500 ms\n",
              median_ms.ms, by_ms.front().ms, by_ms.back().ms);
  std::printf("main process RSS then: median %.1f MiB (anonymous %.1f MiB); goal under 60 MiB\n",
              median_rss.rss_kib / 1024.0, median_rss.anon_kib / 1024.0);
  return 0;
}
