// The round trip of a page command through the program's bridge against a bare script message
// round trip, under one Xvfb with a session bus of its own. Every side loads a page from the fake
// storefront on loopback whose script times its own calls with performance.now() and reports
// the times to the fake:
//  - bare: a web view of this process with a reply-capable script message handler in the page's
//    own world that answers a fixed text at once, the least a round trip through WebKit costs.
//  - bridge scripts only: the same web view with the program's page init script and relay, the
//    handler in the relay's script world, answering at once: what the scripts add.
//  - program: the real program; the page awaits window.__QUORVEL__.core.invoke('qv_bridge_info')
//    (page init script, relay, access check, the command table's answer).
// Each round runs the three in turn, each after an uncounted warm-up of calls. Prints p50, p99
// and the mean of each side per round and over all rounds, and the ratios program / bare.
// Prints figures; asserts nothing.
//
// Usage: bench_bridge [--calls N] [--warm N] [--batch N] [--rounds N] [--program PATH]
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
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
  int rounds = 10;
  int batch = 20;
  std::string program = QUORVEL_BIN;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  if (!qb::read_options(argc, argv,
                        {{"--calls", &o.calls},
                         {"--warm", &o.warm},
                         {"--batch", &o.batch},
                         {"--rounds", &o.rounds}},
                        {{"--program", &o.program}})) {
    return std::nullopt;
  }
  if (o.calls < 1 || o.warm < 0 || o.rounds < 1 || o.batch < 1) return std::nullopt;
  return o;
}

// The page's script: `once()` is one round trip; warm-up calls, then the timed ones. The
// page's clock (performance.now()) steps by whole milliseconds in WebKit, far coarser than one
// call, so the calls are timed in batches: each batch starts right after a step of the clock
// (its start is then known to within the clock's own resolution) and its reading, plus half a
// step, is shared out among its calls. The total over every timed call is reported too.
std::string timing_script(std::string_view side, std::string_view call, const Options& o) {
  return fmt::format(R"JS(
    const once = () => {call};
    await sleep(300);
    for (let i = 0; i < {warm}; ++i) await once();
    const step = () => {{
      const from = performance.now();
      let now = from;
      while (now === from) now = performance.now();
      return now;
    }};
    const batches = [];
    let total = 0;
    for (let done = 0; done < {calls}; done += {batch}) {{
      const size = Math.min({batch}, {calls} - done);
      const start = step();
      for (let i = 0; i < size; ++i) await once();
      const took = performance.now() - start;
      total += took;
      batches.push((took + 0.5) / size);
    }}
    report({{kind: 'times', side: '{side}', times: batches, total, calls: {calls}}});
)JS",
                     fmt::arg("call", call), fmt::arg("warm", o.warm), fmt::arg("calls", o.calls),
                     fmt::arg("batch", o.batch), fmt::arg("side", side));
}

// One side's timed calls of one round, in milliseconds.
struct Times {
  std::vector<double> per_call;  // one figure per batch: its reading shared out among its calls
  double total_ms = 0;           // every timed call together
  int calls = 0;
  double mean() const { return calls > 0 ? total_ms / calls : 0; }
};

std::optional<Times> wait_times(const quorvel::testing::FakeSite& site, std::string_view side,
                                std::size_t seen, Clock::time_point deadline,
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
        return Times{r["times"].get<std::vector<double>>(), r.value("total", 0.0),
                     r.value("calls", 0)};
      }
    }
    if (!turn()) return std::nullopt;
  }
  return std::nullopt;
}

// --- the sides in a web view of this process --------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kBareAnswer.data());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A web view of this process whose message handler answers at once. `bridge_scripts` adds the
// program's page init script and relay with the handler in the relay's script world, as the
// program has them: the cost of the bridge's scripts without the program's native side.
std::optional<Times> in_process_round(quorvel::testing::FakeSite& site, const Options& o,
                                      bool bridge_scripts) {
  const char* side = bridge_scripts ? "scripts" : "bare";
  const std::string handler = bridge_scripts ? "quorvelInvoke" : kBareHandler;
  const char* world = bridge_scripts ? "quorvel-bridge" : nullptr;
  site.set_route_page(
      "", timing_script(side,
                        bridge_scripts ? std::string("Q.core.invoke('qv_bridge_info')")
                                       : fmt::format("window.webkit.messageHandlers.{}.postMessage("
                                                     "'{{\"cmd\":\"x\",\"args\":{{}}}}')",
                                                     handler),
                        o));
  const std::size_t seen = site.reports().size();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         world);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), nullptr);
  if (bridge_scripts) {
    const std::string page = read_text(QUORVEL_PAGE_JS);
    const std::string relay = read_text(QUORVEL_RELAY_JS);
    WebKitUserScript* init =
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
    WebKitUserScript* relay_script = webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay_script);
    webkit_user_script_unref(relay_script);
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (site.origin() + "/library").c_str());

  // The report reaches the fake on its own thread; a slow tick lets the loop look for it.
  guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  auto times = wait_times(site, side, seen, Clock::now() + 120s, [] {
    g_main_context_iteration(nullptr, TRUE);
    return true;
  });
  g_source_remove(tick);
  gtk_widget_destroy(window);
  g_object_unref(context);
  g_object_unref(content);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return times;
}

// --- the bridge side: the real program --------------------------------------------------------

std::optional<Times> bridge_round(quorvel::testing::FakeSite& site, const qb::Scratch& scratch,
                                  const Options& o) {
  site.set_route_page("", timing_script("bridge", "Q.core.invoke('qv_bridge_info')", o));
  const std::size_t seen = site.reports().size();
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

void add(Times& into, const Times& from) {
  into.per_call.insert(into.per_call.end(), from.per_call.begin(), from.per_call.end());
  into.total_ms += from.total_ms;
  into.calls += from.calls;
}

// The three sides of one row: bare, the bridge's scripts alone, the program.
using Row = std::array<Times, 3>;

void print_row(const std::string& label, const Row& row) {
  std::printf("  %-8s", label.c_str());
  for (const Times& t : row) {
    std::printf(" %7.3f %7.3f %7.3f  ", percentile(t.per_call, 50), percentile(t.per_call, 99),
                t.mean());
  }
  const Times& bare = row[0];
  const Times& bridge = row[2];
  double bare50 = percentile(bare.per_call, 50);
  std::printf(" %5.2f %5.2f\n", bare50 > 0 ? percentile(bridge.per_call, 50) / bare50 : 0.0,
              bare.mean() > 0 ? bridge.mean() / bare.mean() : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--calls N] [--warm N] [--batch N] [--rounds N] [--program PATH]\n",
                 argv[0]);
    return 2;
  }
  const Options& o = *options;
  qb::ensure_display_and_bus(argc, argv);
  // The bare side's web view runs in this process, with the settings and folders the program's
  // gets; the program keeps its own folders from round to round, with a keyring of its own.
  qb::Scratch own;
  own.apply_to_this_process();
  qb::Scratch program_folders;
  if (!program_folders.start_keyring()) {
    std::fprintf(stderr, "gnome-keyring-daemon could not be started\n");
    return 1;
  }
  gtk_init(&argc, &argv);

  auto site = quorvel::testing::FakeSite::start();
  std::printf("program: %s (%s build)\n", o.program.c_str(), QUORVEL_BUILD_TYPE);
  std::printf(
      "storefront %s/library; %d rounds of %d timed calls a side after %d warm-up calls, timed in "
      "batches of %d (the page's clock steps by 1 ms); load average %.1f on %u processors\n",
      site->origin().c_str(), o.rounds, o.calls, o.warm, o.batch, qb::load_average(),
      std::thread::hardware_concurrency());
  std::printf("\n  %-8s %-25s %-25s %-25s %s\n  %-8s", "ms/call", "bare", "bridge scripts only",
              "program (bridge)", "program / bare", "");
  for (int i = 0; i < 3; ++i) std::printf(" %7s %7s %7s  ", "p50", "p99", "mean");
  std::printf(" %5s %5s\n", "p50", "mean");
  std::fflush(stdout);

  Row all;
  // Other work on the machine moves every side's figures from one round to the next; the
  // sides of one round ran within seconds of each other, so the rounds' own ratios are steadier.
  std::vector<double> p50_ratios, mean_ratios;
  for (int round = 1; round <= o.rounds; ++round) {
    auto bare = in_process_round(*site, o, /*bridge_scripts=*/false);
    auto scripts = in_process_round(*site, o, /*bridge_scripts=*/true);
    auto bridge = bridge_round(*site, program_folders, o);
    if (!bare || !scripts || !bridge) {
      std::printf("  round %d: a side gave no times\n", round);
      continue;
    }
    Row row{*bare, *scripts, *bridge};
    print_row(fmt::format("round {}", round), row);
    for (std::size_t i = 0; i < row.size(); ++i) add(all[i], row[i]);
    p50_ratios.push_back(percentile(bridge->per_call, 50) / percentile(bare->per_call, 50));
    mean_ratios.push_back(bridge->mean() / bare->mean());
  }
  if (all[0].calls == 0) return 1;
  print_row("all", all);
  std::printf("  program / bare, the median of the rounds' ratios: p50 %.2f, mean %.2f\n",
              qb::median(p50_ratios), qb::median(mean_ratios));
  std::printf("load average at the end: %.1f\n", qb::load_average());
  std::printf(
      "p50/p99: of the per-call figures of the batches; mean: every timed call's total / calls; "
      "%d calls a side\n"
      "goal: program p50 / bare p50 <= 1.5 (figures only)\n",
      all[0].calls);
  return 0;
}
