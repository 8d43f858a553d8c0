// Start-up of the program: from exec to the first finished load of the built-in page, and the
// main process's resident memory then. Runs the program several times under Xvfb inside a
// D-Bus session of its own (re-executing itself there when started outside one), with fresh
// folders each time and the storefront unreachable on loopback. Prints figures; asserts
// nothing.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_common.hpp"

namespace {

using quorvel::bench::Clock;

constexpr const char* kLoaded = "load quorvel-app://localhost/index.html";
constexpr int kRuns = 7;

struct Sample {
  double ms;
  long rss_kib;
  long anon_kib;  // the part that is not pages of mapped files (shared libraries)
};

std::optional<Sample> one_run(int index) {
  quorvel::bench::Scratch scratch;
  auto trace = scratch.root() / "trace.txt";
  // Port 9 on loopback: nothing answers, so the probe ends at once and the window stays.
  auto env = scratch.environment({"QUORVEL_TEST_TRACE=" + trace.string(),
                                  "QUORVEL_SITE_ORIGIN=http://127.0.0.1:9",
                                  "QUORVEL_DOWNLOAD_ORIGIN=http://127.0.0.1:9"});

  auto start = Clock::now();
  pid_t pid = quorvel::bench::launch({QUORVEL_BIN}, env);
  std::optional<Sample> sample;
  while (pid > 0 && Clock::now() - start < std::chrono::seconds(30)) {
    if (quorvel::bench::file_has_line(trace, kLoaded)) {
      sample = Sample{quorvel::bench::ms_since(start), quorvel::bench::status_kib(pid, "VmRSS:"),
                      quorvel::bench::status_kib(pid, "RssAnon:")};
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  quorvel::bench::stop_tree(pid);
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
  quorvel::bench::ensure_display_and_bus(argc, argv);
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
