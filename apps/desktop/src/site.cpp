/*
 * Runs each probe as a coroutine on the runtime, which hops to the main thread whenever it must
 * read or change the window. start_site_probe gives the probe a number, and run_site_probe
 * compares it with the newest number after its waits, so that an older probe gives way.
 * page_load_handler closes the circle: a finished storefront load marks the newest number as
 * ready, which the probe's watchdog reads, and a finished built-in page may start another probe.
 * The fallback state, the pending route and the counters in Shell are what these paths share.
 */
#include "site.hpp"

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "await_on_main.hpp"
#include "generated/access.hpp"
#include "generated/version.hpp"
#include "json/json_text.hpp"
#include "routes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "shell/fallback.hpp"
#include "shell/link_queue.hpp"
#include "shell/page_delivery.hpp"
#include "test_hooks.hpp"
#include "text/utf8.hpp"

namespace quorvel::app {
namespace {

namespace net = platform::net;

// Lowers `running_probes` exactly once: at the watchdog, or when the probe ends before it.
class RunningProbe {
 public:
  explicit RunningProbe(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  RunningProbe(const RunningProbe&) = delete;
  RunningProbe& operator=(const RunningProbe&) = delete;
  ~RunningProbe() { done(); }
  // The exchange leaves the pointer null, so the destructor lowers nothing after an explicit call.
  void done() {
    if (shell_) std::exchange(shell_, nullptr)->running_probes.fetch_sub(1);
  }

 private:
  std::shared_ptr<Shell> shell_;
};

bool is_newest(const Shell& shell, std::uint64_t generation) {
  return shell.probe_generation.load() == generation;
}

boost::asio::awaitable<bool> main_shows_route(AppHandle app, std::shared_ptr<Shell> shell) {
  std::function<bool()> read = [app, shell] {
    webshell::Window* window = main_window(*app);
    if (!window) return false;
    auto url = window->url();
    return url && is_in_app_route(shell->site, *url);
  };
  auto on_route = co_await await_on_main<bool>(std::move(read));
  // No answer from the main thread counts as not showing a route.
  co_return on_route.value_or(false);
}

// True when the manifest says this version may no longer use the storefront.
boost::asio::awaitable<bool> below_minimum(const Shell& shell) {
  net::Request request("GET", shell.download_origin + std::string(kManifestPath));
  request.timeout = kManifestTimeout;
  auto answer = co_await shell.http->send(std::move(request));
  // A manifest that cannot be fetched or read does not block the program: each such case answers
  // false, and the probe goes on to the site itself.
  if (!answer || answer->status < 200 || answer->status > 299) co_return false;
  auto minimum_text = manifest_minimum(answer->body);
  if (!minimum_text) co_return false;
  auto minimum = parse_version_triple(*minimum_text);
  auto ours = parse_version_triple(shell.version);
  // Both versions must parse, and the comparison is strict, so a version equal to the minimum may
  // still be used.
  co_return minimum&& ours&&* ours < *minimum;
}

enum class SiteAnswer { reachable, unreachable };

boost::asio::awaitable<SiteAnswer> check_site(const Shell& shell) {
  net::Request request("GET", std::string(site_url_with_path(shell.site, "/library").buffer()));
  // The status says enough; a large or slowly sent page must not make the site look offline.
  request.head_only = true;
  auto answer = co_await shell.http->send(std::move(request));
  // A 404 still proves that the site answers; only a missing answer or a status from 500 to 599
  // counts as unreachable.
  if (!answer || (answer->status >= 500 && answer->status <= 599))
    co_return SiteAnswer::unreachable;
  co_return SiteAnswer::reachable;
}

enum class Opened { opened, no_window, offline };

// Step 5 of a probe, in one turn of the main thread: works out the address and starts it.
Opened open_storefront(webshell::App& app, Shell& shell, const ProbeTarget& target,
                       bool start_route) {
  webshell::Window* window = main_window(app);
  if (!window) return Opened::no_window;
  auto current = window->url();
  bool on_built_in = current && is_app_local_url(*current);

  std::string address;
  if (target.kind == ProbeTarget::Kind::Path) {
    address = std::string(site_url_with_path(shell.site, target.path).buffer());
  } else if (target.kind == ProbeTarget::Kind::Reload && current &&
             is_in_app_route(shell.site, *current)) {
    // A reload keeps the exact address shown, but only when that is a route; from the built-in
    // page it falls through to the library.
    address = *current;
  } else {
    address = std::string(site_url_with_path(shell.site, "/library").buffer());
  }
  // The pending route is taken out whether or not it is used. With target "/a" and pending "/b", a
  // probe that began off the storefront opens "/b", and one that began on a route opens "/a".
  auto pending = shell.state.with([](ShellState& s) { return std::exchange(s.pending_route, {}); });
  if (pending && !start_route)
    address = std::string(site_url_with_path(shell.site, *pending).buffer());

  auto fail = [&] {
    show_fallback_page(*window, shell, window->url(), FallbackState::offline);
    return Opened::offline;
  };
  // The chosen address must pass the navigation rules before it is loaded; any verdict but keep
  // ends on the offline page.
  if (classify_navigation(shell.site, address) != NavigationVerdict::keep) return fail();
  bool started = on_built_in
                     // Replaces the built-in page in the web view's history.
                     ? window->eval("location.replace(" + json_string_literal(address) + ")")
                     : window->navigate(address);
  if (!started) return fail();
  return Opened::opened;
}

}  // namespace

void set_fallback_state(const AppHandle& app, std::shared_ptr<Shell> shell, FallbackState state) {
  if (!app || !shell) return;
  bool posted = webshell::post_to_main([app, shell, state] {
    webshell::Window* window = main_window(*app);
    if (window) {
      show_fallback_page(*window, *shell, window->url(), state);
    } else {
      shell->state.with([&](ShellState& s) { s.fallback = state; });
    }
  });
  // When the closure cannot be posted, the state is recorded here instead, so the change is not
  // lost.
  if (!posted) shell->state.with([&](ShellState& s) { s.fallback = state; });
}

std::optional<std::string> manifest_minimum(std::string_view body) {
  auto manifest = platform::json::parse_json_object(body);
  if (!manifest) return std::nullopt;
  auto minimum = platform::json::json_string_field(*manifest, "minimum");
  if (!minimum) return std::nullopt;
  // Trimmed of Unicode white space, as every trimmed text is; the triple's own trim is ASCII only.
  return std::string(platform::text::trim_space(*minimum));
}

void start_site_probe(const AppHandle& app, std::shared_ptr<Shell> shell, ProbeTarget target) {
  if (!app || !shell) return;
  // fetch_add answers the old value, hence the + 1: with the counter at 4 this probe is number 5,
  // and probes up to 4 are no longer the newest.
  std::uint64_t generation = shell->probe_generation.fetch_add(1) + 1;
  // Raised before the task is spawned, so a built-in page that finishes loading in between sees a
  // probe under way and does not start a second one.
  shell->running_probes.fetch_add(1);
  platform::spawn(platform::runtime_executor(),
                  run_site_probe(app, std::move(shell), generation, std::move(target)),
                  "site probe");
}

boost::asio::awaitable<void> run_site_probe(AppHandle app, std::shared_ptr<Shell> shell,
                                            std::uint64_t generation, ProbeTarget target) {
  // Declared before the first wait, so every co_return below lowers the count.
  RunningProbe running(shell);
  // Read once and kept for the whole probe: a probe that begins on a route leaves that page in
  // place and skips the manifest check.
  bool start_route = co_await main_shows_route(app, shell);
  if (!start_route) {
    set_fallback_state(app, shell, FallbackState::starting);
    // Once set, the flag is kept in the shared state, so later probes go straight to the too_old
    // page without asking for the manifest again.
    bool too_old = shell->state.with([](const ShellState& s) { return s.too_old; });
    if (!too_old && co_await below_minimum(*shell)) {
      shell->state.with([](ShellState& s) { s.too_old = true; });
      too_old = true;
    }
    if (too_old) {
      set_fallback_state(app, shell, FallbackState::too_old);
      co_return;
    }
  }

  if (co_await check_site(*shell) == SiteAnswer::unreachable) {
    if (is_newest(*shell, generation)) set_fallback_state(app, shell, FallbackState::offline);
    co_return;
  }
  // A newer probe may have started during the request; opening the window is then left to that
  // one.
  if (!is_newest(*shell, generation)) co_return;

  std::function<Opened()> open = [app, shell, target, start_route] {
    return open_storefront(*app, *shell, target, start_route);
  };
  auto opened = co_await await_on_main<Opened>(std::move(open));
  // open_storefront has already shown the offline page if it failed, and without a window there is
  // nothing to watch.
  if (opened.value_or(Opened::no_window) != Opened::opened) co_return;

  // Lowered before the long wait, so that a built-in page loaded during those 25 seconds may start
  // a new probe.
  running.done();
  co_await platform::sleep_for(kProbeWatchdog);
  // A ready number at or above this one means a route finished loading after this probe was
  // numbered: probe 5 stops here at ready 5, but looks at the window at ready 4.
  if (!is_newest(*shell, generation) || shell->ready_generation.load() >= generation) co_return;
  if (co_await main_shows_route(app, shell)) co_return;
  set_fallback_state(app, shell, FallbackState::offline);
}

void page_load_handler(const AppHandle& app, const std::shared_ptr<Shell>& shell,
                       webshell::Window& window, const std::string& url,
                       webshell::PageLoadEvent event, webshell::LoadFailure failure) {
  using webshell::PageLoadEvent;
  if (event == PageLoadEvent::started) return;
  if (event == PageLoadEvent::failed) {
    test_trace("failed " + url);
    // A storefront load that failed on its own (not stopped by a newer load or a rule) leaves
    // nothing usable in the window.
    if (failure == webshell::LoadFailure::other && !is_app_local_url(url)) {
      show_fallback_page(window, *shell, window.url(), FallbackState::offline);
    }
    return;
  }
  test_trace("load " + url);
  if (is_in_app_route(shell->site, url)) {
    // Marks the newest probe as answered, even if an older one opened the page, so its watchdog
    // leaves the window alone.
    shell->ready_generation.exchange(shell->probe_generation.load());
    shell->state.with([](ShellState& s) { s.pending_route.reset(); });
    deliver_deep_links(window, *shell, url);
    return;
  }
  if (is_app_local_url(url)) {
    // Only a page in the starting state asks for a probe; reloading an offline or too_old page
    // starts none. The count must be zero, because a running probe shows this same page itself.
    if (shell->started.load() && shell->running_probes.load() == 0) {
      auto fallback = shell->state.with([](const ShellState& s) { return s.fallback; });
      if (fallback == FallbackState::starting) start_site_probe(app, shell, ProbeTarget::Default());
    }
    return;
  }
  auto parsed = parse_url(url);
  // Pages such as about:blank are left alone; a finished load of any other foreign address is
  // replaced by the offline page.
  if (parsed && parsed->scheme() == "about") return;
  show_fallback_page(window, *shell, url, FallbackState::offline);
}

}  // namespace quorvel::app
