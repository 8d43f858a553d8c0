/*
 * Connects the shared shell state with the main window. Page events and kept links reach the page
 * as scripts evaluated on the main thread, after the address the window shows has been tested
 * against the storefront's routes. The fallback page gets its state by another path: it is
 * recorded in the shared state first, then either the window is navigated or the page already
 * there is told. Links, fallback state and the throttle's last opening live in one guarded record,
 * reached through `state.with`.
 */
#include "shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "generated/access.hpp"
#include "page_delivery.hpp"

namespace quorvel::app {

std::string_view fallback_state_word(FallbackState state) {
  switch (state) {
    case FallbackState::starting:
      return "starting";
    case FallbackState::offline:
      return "offline";
    case FallbackState::too_old:
      return "too_old";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new state is not handled above.
  return "offline";
}

nlohmann::ordered_json FallbackView::to_json() const {
  nlohmann::ordered_json view;
  view["state"] = fallback_state_word(state);
  view["version"] = version;
  view["site"] = site;
  return view;
}

Shell::Shell(boost::urls::url site_, std::string version_, std::string download_origin_,
             std::shared_ptr<platform::net::HttpClient> http_)
    : site(std::move(site_)),
      version(std::move(version_)),
      download_origin(std::move(download_origin_)),
      http(std::move(http_)) {}

webshell::Window* main_window(webshell::App& app) {
  return app.window(kMainWindow);
}

// Two kinds of nothing are kept apart: an empty result means no answer or no main window, while a
// result with an empty `url` means the window exists but has no address.
std::optional<MainWebviewUrl> main_webview_url(webshell::App& app) {
  auto answer = webshell::call_on_main<std::optional<MainWebviewUrl>>(
      [&app]() -> std::optional<MainWebviewUrl> {
        webshell::Window* window = main_window(app);
        if (!window) return std::nullopt;
        return MainWebviewUrl{window->url()};
      });
  if (!answer) return std::nullopt;
  return *answer;
}

bool is_on_in_app_route(webshell::App& app, const Shell& shell) {
  auto shown = main_webview_url(app);
  return shown && shown->url && is_in_app_route(shell.site, *shown->url);
}

void deliver_page_event(const AppHandle& app, std::shared_ptr<Shell> shell, std::string event,
                        nlohmann::json payload) {
  // The closure holds shared pointers by value, so both objects outlive this call until the main
  // thread gets to it.
  if (!app || !shell) return;
  // The route is tested and the script evaluated in one turn of the main thread, so the page
  // that passed the test is the page that gets the event.
  webshell::post_to_main([app, shell, event = std::move(event), payload = std::move(payload)] {
    webshell::Window* window = main_window(*app);
    if (!window) return;
    auto url = window->url();
    if (!url || !is_in_app_route(shell->site, *url)) return;
    auto script = delivery_script(event, payload);
    if (!script) return;
    window->eval(*script);
  });
}

void queue_link(Shell& shell, std::string text) {
  shell.state.with([&](ShellState& s) {
    // When 16 links already wait, the new one is dropped and the older ones stay. The size test
    // and the push share one lock, so concurrent callers cannot exceed the limit.
    if (s.links.size() < kMaxKeptLinks) s.links.push_back(std::move(text));
  });
}

void deliver_deep_links(webshell::Window& window, Shell& shell, std::string_view url) {
  // Tested before the queue is emptied, so links stay queued while the window shows something
  // else.
  if (!is_in_app_route(shell.site, url)) return;
  // Takes the whole list in one step under the lock and evaluates after releasing it. Each link is
  // therefore handed out once, and one queued meanwhile waits for the next delivery.
  auto links = shell.state.with([](ShellState& s) { return std::exchange(s.links, {}); });
  for (const auto& link : links) {
    nlohmann::json payload = {{"url", link}};
    if (auto script = delivery_script("qv:deep_link", payload)) window.eval(*script);
  }
}

void deliver_deep_links_now(const AppHandle& app, std::shared_ptr<Shell> shell) {
  if (!app || !shell) return;
  webshell::post_to_main([app, shell] {
    webshell::Window* window = main_window(*app);
    if (!window) return;
    if (auto url = window->url()) deliver_deep_links(*window, *shell, *url);
  });
}

FallbackView fallback_payload(const Shell& shell) {
  FallbackView view;
  view.state = shell.state.with([](const ShellState& s) { return s.fallback; });
  view.version = shell.version;
  std::string host(shell.site.host());
  view.site = host.empty() ? std::string("the Quorvel site") : host;
  return view;
}

std::vector<std::uint8_t> with_site_host(std::vector<std::uint8_t> page,
                                         boost::urls::url_view site) {
  // The slot as the page is written: its text is the host of the development site.
  static constexpr std::string_view kSlot = "<span data-fill=\"site\">";
  std::string html(page.begin(), page.end());
  const std::size_t open = html.find(kSlot);
  // A missing slot passes npos along to the single test below, which returns the page unchanged.
  // Otherwise, a slot found at 100 is 23 characters long, so the text starts at 123; with the next
  // tag at 132, nine characters are replaced.
  const std::size_t text = open == std::string::npos ? open : open + kSlot.size();
  const std::size_t close = text == std::string::npos ? text : html.find('<', text);
  if (close == std::string::npos) return page;
  std::string host(site.host());
  if (host.empty()) host = "the Quorvel site";
  std::string escaped;
  for (char c : host) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  html.replace(text, close - text, escaped);
  return {html.begin(), html.end()};
}

void show_fallback_page(webshell::Window& window, Shell& shell,
                        const std::optional<std::string>& current_url, FallbackState state) {
  // Recorded before navigating, because the new page reads it back through `fallback_payload`.
  shell.state.with([&](ShellState& s) { s.fallback = state; });
  test_trace(std::string("fallback ") + std::string(fallback_state_word(state)));
  if (current_url && !is_app_local_page(*current_url)) {
    // The page asks for its state once it has loaded.
    window.navigate(built_in_page_url());
    return;
  }
  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw.
  std::string payload = fallback_payload(shell).to_json().dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  window.eval(delivery_script_for_json_text("fallback:state", payload));
}

bool open_https_throttled(webshell::App& app, Shell& shell, std::string_view url) {
  // Comes before the throttle, so a refused address does not use up the 400 ms interval.
  if (!is_plain_https(url)) return false;
  bool allowed = shell.state.with([](ShellState& s) {
    return s.last_external_open.try_take(ExternalOpenThrottle::Clock::now());
  });
  if (!allowed) {
    test_trace("open held back " + std::string(url));
    return false;
  }
  bool opened = app.open_url(url);
  test_trace((opened ? "open " : "open failed ") + std::string(url));
  return opened;
}

std::string built_in_page_url() {
  return std::string(kBuiltInPageUrl);
}

void test_trace([[maybe_unused]] std::string_view line) {
#ifdef QUORVEL_TEST_HOOKS
  // Read once per process; later changes to the variable have no effect. The mutex keeps lines
  // from different threads whole.
  static const char* path = std::getenv("QUORVEL_TEST_TRACE");
  if (!path || !*path) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fclose(file);
  }
#endif
}

}  // namespace quorvel::app
