// The web view manager's shared state (`Shell`), the main window accessors, page delivery, the
// incoming-link queue and the built-in fallback page.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "platform/net/http_client.hpp"
#include "platform/runtime/guarded.hpp"
#include "platform/webshell/app.hpp"
#include "routes.hpp"

namespace quorvel::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::size_t kMaxKeptLinks = 16;

enum class FallbackState { starting = 0, offline = 1, too_old = 2 };

std::string_view fallback_state_word(FallbackState state);

// What the built-in page shows: {"state", "version", "site"}, in this order.
struct FallbackView {
  FallbackState state = FallbackState::starting;
  std::string version;
  std::string site;

  nlohmann::ordered_json to_json() const;
};

struct ShellState {
  std::vector<std::string> links;
  std::optional<std::string> pending_route;
  ExternalOpenThrottle last_external_open;
  bool too_old = false;
  FallbackState fallback = FallbackState::starting;
};

// One per process, shared by reference counting, never replaced.
struct Shell {
  Shell(boost::urls::url site, std::string version, std::string download_origin,
        std::shared_ptr<platform::net::HttpClient> http);

  const boost::urls::url site;
  const std::string version;
  // Where the release manifest lives (the download origin, no trailing "/").
  const std::string download_origin;
  const std::shared_ptr<platform::net::HttpClient> http;
  platform::Guarded<ShellState> state;
  std::atomic<std::uint64_t> probe_generation{0};
  std::atomic<std::uint64_t> ready_generation{0};
  std::atomic<std::uint64_t> running_probes{0};
  std::atomic<bool> started{false};
};

// The application handle as the shell's code holds it.
using AppHandle = std::shared_ptr<webshell::App>;

// The window labelled "main". Main thread only; nothing elsewhere.
webshell::Window* main_window(webshell::App& app);

// The main window and the address it shows, read on the main thread (a caller on another
// thread waits for the answer). Nothing when there is no main window.
struct MainWebviewUrl {
  std::optional<std::string> url;
};
std::optional<MainWebviewUrl> main_webview_url(webshell::App& app);
bool is_on_in_app_route(webshell::App& app, const Shell& shell);

// Delivers a "qv:" event to the storefront, or drops it when the main web view does not show
// a storefront route. The route test and the evaluation run in one closure on the main thread.
// Any thread.
void deliver_page_event(const AppHandle& app, std::shared_ptr<Shell> shell, std::string event,
                        nlohmann::json payload);

// Keeps an incoming link for the storefront (at most 16 wait). Any thread.
void queue_link(Shell& shell, std::string text);
// Hands every kept link to the storefront when `url` is one of its routes. Main thread.
void deliver_deep_links(webshell::Window& window, Shell& shell, std::string_view url);
// The same for the address the main window shows now. Any thread.
void deliver_deep_links_now(const AppHandle& app, std::shared_ptr<Shell> shell);

FallbackView fallback_payload(const Shell& shell);
// The built-in page's markup with the site slot naming `site`'s host, as the state view does,
// so that the page names the configured site before its state arrives.
std::vector<std::uint8_t> with_site_host(std::vector<std::uint8_t> page,
                                         boost::urls::url_view site);
// Records the state and brings the built-in page up to date: navigates the window there when
// it shows something else, or tells the page with "fallback:state". Main thread.
void show_fallback_page(webshell::Window& window, Shell& shell,
                        const std::optional<std::string>& current_url, FallbackState state);

// Hands a plain https address to the desktop's browser, at most once per 400 ms. Any thread.
bool open_https_throttled(webshell::App& app, Shell& shell, std::string_view url);

// The built-in page's address.
std::string built_in_page_url();

// Test builds only: appends one line to the file named by QUORVEL_TEST_TRACE, so black-box
// tests can see what the window showed. Does nothing otherwise.
void test_trace(std::string_view line);

}  // namespace quorvel::app
