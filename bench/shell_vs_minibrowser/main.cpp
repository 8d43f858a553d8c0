// Start-up and memory of the program's window against WebKitGTK's own MiniBrowser, both opening
// the same storefront page from the fake storefront on loopback, under one Xvfb with a session
// bus of its own. Runs alternate (program, MiniBrowser, program, ...) after one uncounted warm-up
// run of each. By default each of the two keeps its own home and XDG folders from run to run, as
// a program started every day at login does (the warm-up run fills them: GStreamer's plugin
// registry, WebKit's caches, the program's compiled content rules); with --fresh every run gets
// new, empty folders, as a first start does. For every run it prints the time from
// launch to the web view's request for /library as the server sees it, the time to the page's
// load event (the page reports it), and the summed PSS and RSS of the launched process and every
// process below it (the WebKit processes) some seconds after launch and again after an idle
// spell, with the tree's PSS were it alone on the machine (see TreeMemory). Then further
// alternating runs that only time the start (ended once the page has loaded) add to the timing
// medians, which vary far more from run to run than memory does. Last the medians and the ratios
// program / MiniBrowser. Prints figures; asserts nothing.
//
// Usage: bench_shell_vs_minibrowser [--runs N] [--timed N] [--settle S] [--idle S] [--fresh]
//                                   [--program PATH] [--minibrowser PATH]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bench_common.hpp"
#include "fake_site.hpp"
#include "storefront_page.hpp"

namespace {

namespace qb = quorvel::bench;
using qb::Clock;
using namespace std::chrono_literals;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

struct Options {
  int runs = 7;
  int timed = 14;      // further runs that only time the start
  int settle_s = 10;   // the first memory sample, counted from launch
  int idle_s = 10;     // the second one, this much later
  bool fresh = false;  // new folders for every run
  std::string program = QUORVEL_BIN;
  std::string minibrowser = kMiniBrowser;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--fresh") {
      o.fresh = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--runs") {
      o.runs = std::atoi(value);
    } else if (arg == "--timed") {
      o.timed = std::atoi(value);
    } else if (arg == "--settle") {
      o.settle_s = std::atoi(value);
    } else if (arg == "--idle") {
      o.idle_s = std::atoi(value);
    } else if (arg == "--program") {
      o.program = value;
    } else if (arg == "--minibrowser") {
      o.minibrowser = value;
    } else {
      return std::nullopt;
    }
  }
  if (o.runs < 1 || o.timed < 0 || o.settle_s < 1 || o.idle_s < 0) return std::nullopt;
  return o;
}

// What the storefront saw of the current run, in milliseconds from its launch.
class Marks {
 public:
  void arm(Clock::time_point start) {
    std::lock_guard lock(mutex_);
    start_ = start;
    request_ms_.reset();
    loaded_ms_.reset();
  }
  // From the storefront's thread, for every request that is not the program's own client's.
  void note(std::string_view target) {
    std::lock_guard lock(mutex_);
    if (target == "GET /library" && !request_ms_) request_ms_ = qb::ms_since(start_);
    if (target == "POST /report?loaded" && !loaded_ms_) loaded_ms_ = qb::ms_since(start_);
  }
  std::optional<double> request_ms() const {
    std::lock_guard lock(mutex_);
    return request_ms_;
  }
  std::optional<double> loaded_ms() const {
    std::lock_guard lock(mutex_);
    return loaded_ms_;
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point start_;
  std::optional<double> request_ms_;
  std::optional<double> loaded_ms_;
};

enum class Who { program, minibrowser };

const char* name_of(Who who) {
  return who == Who::program ? "quorvel" : "MiniBrowser";
}

struct Sample {
  std::optional<double> request_ms;
  std::optional<double> loaded_ms;
  std::optional<qb::TreeMemory> settled;
  std::optional<qb::TreeMemory> idle;
};

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Sleeps until `when`, or returns false at once when the process ends first.
bool alive_until(pid_t pid, Clock::time_point when) {
  while (Clock::now() < when) {
    if (exited(pid)) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(when - Clock::now(), 50ms));
  }
  return true;
}

Sample one_run(Who who, const Options& o, const quorvel::testing::FakeSite& site, Marks& marks,
               const qb::Scratch& scratch, bool with_memory) {
  std::string origin = site.origin();
  std::vector<std::string> argv;
  std::vector<std::string> extra;
  if (who == Who::program) {
    argv = {o.program};
    extra = {"QUORVEL_SITE_ORIGIN=" + origin, "QUORVEL_DOWNLOAD_ORIGIN=" + origin};
  } else {
    argv = {o.minibrowser, origin + "/library"};
  }
  auto env = scratch.environment(extra);

  Sample sample;
  auto start = Clock::now();
  marks.arm(start);
  pid_t pid = qb::launch(argv, env);
  bool running = pid > 0;
  while (running && !marks.loaded_ms() && Clock::now() - start < 30s) {
    if (exited(pid)) running = false;
    std::this_thread::sleep_for(1ms);
  }
  sample.request_ms = marks.request_ms();
  sample.loaded_ms = marks.loaded_ms();
  if (with_memory && running && alive_until(pid, start + std::chrono::seconds(o.settle_s))) {
    sample.settled = qb::tree_memory(pid);
    if (alive_until(pid, start + std::chrono::seconds(o.settle_s + o.idle_s))) {
      sample.idle = qb::tree_memory(pid);
    }
  }
  qb::stop_tree(pid);
  return sample;
}

std::string ms_text(const std::optional<double>& ms) {
  if (!ms) return "     —  ";
  char text[32];
  std::snprintf(text, sizeof text, "%7.1f ms", *ms);
  return text;
}

std::string memory_text(const std::optional<qb::TreeMemory>& m) {
  if (!m) return "—";
  char text[128];
  std::snprintf(text, sizeof text, "PSS %6.1f MiB (alone %6.1f MiB), RSS %6.1f MiB, %d processes",
                m->pss_kib / 1024.0, m->unique_kib / 1024.0, m->rss_kib / 1024.0, m->processes);
  return text;
}

void print_run(int index, Who who, const Sample& s, const Options& o) {
  std::printf("run %d %-11s request %s  loaded %s\n", index, name_of(who),
              ms_text(s.request_ms).c_str(), ms_text(s.loaded_ms).c_str());
  std::printf("    at %2d s: %s\n", o.settle_s, memory_text(s.settled).c_str());
  std::printf("    at %2d s: %s\n", o.settle_s + o.idle_s, memory_text(s.idle).c_str());
  std::fflush(stdout);
}

struct Column {
  std::vector<double> request_ms, loaded_ms;
  std::vector<double> settled_pss, settled_alone, settled_rss, idle_pss, idle_alone, idle_rss;
  void add(const Sample& s) {
    if (s.request_ms) request_ms.push_back(*s.request_ms);
    if (s.loaded_ms) loaded_ms.push_back(*s.loaded_ms);
    if (s.settled) {
      settled_pss.push_back(s.settled->pss_kib / 1024.0);
      settled_alone.push_back(s.settled->unique_kib / 1024.0);
      settled_rss.push_back(s.settled->rss_kib / 1024.0);
    }
    if (s.idle) {
      idle_pss.push_back(s.idle->pss_kib / 1024.0);
      idle_alone.push_back(s.idle->unique_kib / 1024.0);
      idle_rss.push_back(s.idle->rss_kib / 1024.0);
    }
  }
};

void print_row(const char* label, const char* unit, const std::vector<double>& ours,
               const std::vector<double>& theirs) {
  double a = qb::median(ours);
  double b = qb::median(theirs);
  std::printf("  %-38s %9.1f %-3s %9.1f %-3s", label, a, unit, b, unit);
  if (ours.empty() || theirs.empty() || b == 0) {
    std::printf("   —\n");
  } else {
    std::printf("  %5.2f   (%zu / %zu runs)\n", a / b, ours.size(), theirs.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--timed N] [--settle S] [--idle S] [--fresh] "
                 "[--program PATH] "
                 "[--minibrowser PATH]\n",
                 argv[0]);
    return 2;
  }
  const Options& o = *options;
  qb::ensure_display_and_bus(argc, argv);

  auto site = quorvel::testing::FakeSite::start();
  std::string body = qb::storefront_body();
  site->set_route_page(body, qb::storefront_loaded_script());
  Marks marks;
  site->set_request_observer([&marks](std::string_view target, bool from_program) {
    if (!from_program) marks.note(target);
  });

  std::printf("program: %s (%s build)\nMiniBrowser: %s\n", o.program.c_str(), QUORVEL_BUILD_TYPE,
              o.minibrowser.c_str());
  std::printf(
      "storefront %s/library, page body %.0f KiB; %d runs each with memory at %d s and %d s, %d "
      "more timed only; %s\n",
      site->origin().c_str(), body.size() / 1024.0, o.runs, o.settle_s, o.settle_s + o.idle_s,
      o.timed, o.fresh ? "new folders for every run" : "each keeps its folders from run to run");
  std::fflush(stdout);

  // The folders each of the two keeps from run to run (unused with --fresh).
  qb::Scratch kept[2];
  auto run = [&](Who who, bool with_memory) {
    std::optional<qb::Scratch> fresh;
    if (o.fresh) fresh.emplace();
    return one_run(who, o, *site, marks, fresh ? *fresh : kept[static_cast<int>(who)], with_memory);
  };

  // One uncounted run of each warms the caches (fonts, WebKit's own files).
  for (Who who : {Who::program, Who::minibrowser}) {
    auto s = run(who, /*with_memory=*/false);
    std::printf("warm-up %-11s request %s  loaded %s\n", name_of(who),
                ms_text(s.request_ms).c_str(), ms_text(s.loaded_ms).c_str());
  }

  Column ours;
  Column theirs;
  for (int i = 1; i <= o.runs; ++i) {
    for (Who who : {Who::program, Who::minibrowser}) {
      auto s = run(who, /*with_memory=*/true);
      print_run(i, who, s, o);
      (who == Who::program ? ours : theirs).add(s);
    }
  }
  for (int i = 1; i <= o.timed; ++i) {
    for (Who who : {Who::program, Who::minibrowser}) {
      auto s = run(who, /*with_memory=*/false);
      std::printf("timed %-2d %-11s request %s  loaded %s\n", i, name_of(who),
                  ms_text(s.request_ms).c_str(), ms_text(s.loaded_ms).c_str());
      std::fflush(stdout);
      (who == Who::program ? ours : theirs).add(s);
    }
  }

  auto label = [](const char* what, int at) {
    char text[48];
    std::snprintf(text, sizeof text, "%s at %d s", what, at);
    return std::string(text);
  };
  int settled = o.settle_s;
  int idle = o.settle_s + o.idle_s;
  std::printf("\n  %-38s %13s %13s  %5s\n", "medians", "quorvel", "MiniBrowser", "ratio");
  print_row("launch -> web view requests /library", "ms", ours.request_ms, theirs.request_ms);
  print_row("launch -> page load event", "ms", ours.loaded_ms, theirs.loaded_ms);
  print_row(label("total PSS", settled).c_str(), "MiB", ours.settled_pss, theirs.settled_pss);
  print_row(label("total PSS", idle).c_str(), "MiB", ours.idle_pss, theirs.idle_pss);
  print_row(label("PSS alone", settled).c_str(), "MiB", ours.settled_alone, theirs.settled_alone);
  print_row(label("PSS alone", idle).c_str(), "MiB", ours.idle_alone, theirs.idle_alone);
  print_row(label("total RSS", settled).c_str(), "MiB", ours.settled_rss, theirs.settled_rss);
  print_row(label("total RSS", idle).c_str(), "MiB", ours.idle_rss, theirs.idle_rss);
  std::printf(
      "PSS alone: each page resident in the tree counted once, the PSS it would have with no\n"
      "other program on the machine mapping the same libraries (the kernel's PSS falls when one\n"
      "does)\n");
  std::printf("goal: request ratio <= 0.90 and PSS ratio <= 0.90 (figures only)\n");
  return 0;
}
