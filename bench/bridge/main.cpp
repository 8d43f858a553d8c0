// The round trip of a page command through the program's bridge against a bare script message
// round trip, under one Xvfb with a session bus of its own. Both sides load a page from the fake
// storefront on loopback whose script times its own calls with performance.now() and reports
// the times to the fake:
//  - bridge: the real program; the page awaits window.__QUORVEL__.core.invoke('qv_bridge_info')
//    (page init script, relay in its script world, access check, the command table's answer).
//  - bare: a web view of this process with a reply-capable script message handler in the page's
//    own world that answers a fixed text at once, the least a round trip through WebKit costs.
// Each round runs the bare side and then the bridge side, after an uncounted warm-up of calls on
// each. Prints p50 and p99 of each side per round and over all rounds, and the p50 ratio.
// Prints figures; asserts nothing.
//
// Usage: bench_bridge [--calls N] [--warm N] [--rounds N] [--program PATH]
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bench_common.hpp"
#include "fake_site.hpp"

namespace {

namespace qb = quorvel::bench;
using qb::Clock;
using namespace std::chrono_literals;

constexpr const char* kBareHandler = "bare";
constexpr std::string_view kBareAnswer = R"({"ok":null})";

struct Options {
  int calls = 2000;
  int warm = 200;
  int rounds = 3;
  std::string program = QUORVEL_BIN;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--calls") {
      o.calls = std::atoi(value);
    } else if (arg == "--warm") {
      o.warm = std::atoi(value);
    } else if (arg == "--rounds") {
      o.rounds = std::atoi(value);
    } else if (arg == "--program") {
      o.program = value;
    } else {
      return std::nullopt;
    }
  }
  if (o.calls < 1 || o.warm < 0 || o.rounds < 1) return std::nullopt;
  return o;
}

// The page's script: `call()` is one round trip; warm-up calls, then the timed ones, reported
// as one list of milliseconds.
std::string timing_script(std::string_view side, std::string_view call, const Options& o) {
  return fmt::format(R"JS(
    const once = () => {call};
    await sleep(300);
    for (let i = 0; i < {warm}; ++i) await once();
    const times = new Array({calls});
    for (let i = 0; i < {calls}; ++i) {{
      const start = performance.now();
      await once();
      times[i] = performance.now() - start;
    }}
    report({{kind: 'times', side: '{side}', times}});
)JS",
                     fmt::arg("call", call), fmt::arg("warm", o.warm), fmt::arg("calls", o.calls),
                     fmt::arg("side", side));
}

std::optional<std::vector<double>> wait_times(const quorvel::testing::FakeSite& site,
                                              std::string_view side, std::size_t seen,
                                              Clock::time_point deadline,
                                              const std::function<bool()>& turn) {
  while (Clock::now() < deadline) {
    auto reports = site.reports();
    for (std::size_t i = seen; i < reports.size(); ++i) {
      const auto& r = reports[i];
      if (r.value("kind", "") == "script-error") {
        std::fprintf(stderr, "%s page: %s\n", std::string(side).c_str(), r.dump().c_str());
        return std::nullopt;
      }
      if (r.value("kind", "") == "times" && r.value("side", "") == side) {
        return r["times"].get<std::vector<double>>();
      }
    }
    if (!turn()) return std::nullopt;
  }
  return std::nullopt;
}

// --- the bare side: a web view of this process ------------------------------------------------

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kBareAnswer.data());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

std::optional<std::vector<double>> bare_round(quorvel::testing::FakeSite& site, const Options& o) {
  site.set_route_page("", timing_script("bare",
                                        fmt::format("window.webkit.messageHandlers.{}.postMessage("
                                                    "'{{\"cmd\":\"x\",\"args\":{{}}}}')",
                                                    kBareHandler),
                                        o));
  const std::size_t seen = site.reports().size();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBareHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message),
                   nullptr);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (site.origin() + "/library").c_str());

  auto times = wait_times(site, "bare", seen, Clock::now() + 120s, [] {
    g_main_context_iteration(nullptr, TRUE);
    return true;
  });
  gtk_widget_destroy(window);
  g_object_unref(context);
  g_object_unref(content);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return times;
}

// --- the bridge side: the real program --------------------------------------------------------

std::optional<std::vector<double>> bridge_round(quorvel::testing::FakeSite& site,
                                                const Options& o) {
  site.set_route_page("", timing_script("bridge", "Q.core.invoke('qv_bridge_info')", o));
  const std::size_t seen = site.reports().size();
  qb::Scratch scratch;
  const std::string origin = site.origin();
  // Every origin on the fake, and no discovery: nothing leaves loopback.
  auto env = scratch.environment(
      {"QUORVEL_SITE_ORIGIN=" + origin, "QUORVEL_DOWNLOAD_ORIGIN=" + origin,
       "QUORVEL_API_ORIGIN=" + origin, "QUORVEL_NO_SWEEP=1", "QUORVEL_NO_MDNS=1"});
  pid_t pid = qb::launch({o.program}, env);
  if (pid <= 0) return std::nullopt;
  auto times = wait_times(site, "bridge", seen, Clock::now() + 120s, [pid] {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "the program ended early\n");
      return false;
    }
    std::this_thread::sleep_for(20ms);
    return true;
  });
  qb::stop_tree(pid);
  return times;
}

// --- figures ----------------------------------------------------------------------------------

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void print_row(const std::string& label, const std::vector<double>& bare,
               const std::vector<double>& bridge) {
  double bare50 = percentile(bare, 50);
  double bridge50 = percentile(bridge, 50);
  std::printf("  %-10s %9.3f %9.3f   %9.3f %9.3f   %6.2f   (%zu / %zu calls)\n", label.c_str(),
              bare50, percentile(bare, 99), bridge50, percentile(bridge, 99),
              bare50 > 0 ? bridge50 / bare50 : 0.0, bare.size(), bridge.size());
  std::fflush(stdout);
}

// The finest step between two readings of the page's clock, in microseconds.
double clock_step_us(const std::vector<double>& times) {
  double step = 0;
  for (double t : times) {
    if (t > 0 && (step == 0 || t < step)) step = t;
  }
  return step * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--calls N] [--warm N] [--rounds N] [--program PATH]\n",
                 argv[0]);
    return 2;
  }
  const Options& o = *options;
  qb::ensure_display_and_bus(argc, argv);
  // The bare side's web process gets the same settings as the program's (see Scratch).
  qb::Scratch own;
  for (const auto& entry : own.environment()) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
  gtk_init(&argc, &argv);

  auto site = quorvel::testing::FakeSite::start();
  std::printf("program: %s (%s build)\n", o.program.c_str(), QUORVEL_BUILD_TYPE);
  std::printf("storefront %s/library; %d rounds of %d timed calls a side after %d warm-up calls\n",
              site->origin().c_str(), o.rounds, o.calls, o.warm);
  std::printf("\n  %-10s %9s %9s   %9s %9s   %6s\n", "ms", "bare p50", "bare p99", "bridge p50",
              "p99", "ratio");
  std::fflush(stdout);

  std::vector<double> all_bare, all_bridge;
  for (int round = 1; round <= o.rounds; ++round) {
    auto bare = bare_round(*site, o);
    auto bridge = bridge_round(*site, o);
    if (!bare || !bridge) {
      std::printf("  round %d: %s side gave no times\n", round, !bare ? "bare" : "bridge");
      continue;
    }
    print_row(fmt::format("round {}", round), *bare, *bridge);
    all_bare.insert(all_bare.end(), bare->begin(), bare->end());
    all_bridge.insert(all_bridge.end(), bridge->begin(), bridge->end());
  }
  if (all_bare.empty() || all_bridge.empty()) return 1;
  print_row("all", all_bare, all_bridge);
  std::printf("page clock step: %.1f us (bare), %.1f us (bridge)\n", clock_step_us(all_bare),
              clock_step_us(all_bridge));
  std::printf("goal: bridge p50 / bare p50 <= 1.5 (figures only)\n");
  return 0;
}
