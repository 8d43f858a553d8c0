/*
 * Carries out the verdicts of classify_navigation for the main web view. Addresses bound for the
 * browser all pass through open_https_throttled, so refused navigations and new-window requests
 * share one throttle in the shell state. main_navigation_rules bundles the check, the origin
 * pattern and the refusal hook for the web shell.
 */
#include "navigation.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "routes.hpp"
#include "test_hooks.hpp"

namespace quorvel::app {
namespace {

// Puts a backslash before regex metacharacters: "shop.example" becomes "shop\.example", as a bare
// dot would match any character.
std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool open_https_throttled(webshell::App& app, Shell& shell, std::string_view url) {
  // Tested before the throttle, so an address that is not plain https does not use up the
  // interval.
  if (!is_plain_https(url)) return false;
  // The interval is taken before the open is tried and is not given back if open_url fails, so an
  // immediate retry is held back.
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

bool navigation_guard(webshell::App& app, Shell& shell, std::string_view url) {
  switch (classify_navigation(shell.site, url)) {
    case NavigationVerdict::keep:
      return true;
    case NavigationVerdict::open_outside:
      // The result is false whether or not the browser opened: it only says that the web view must
      // not go there.
      open_https_throttled(app, shell, url);
      return false;
    case NavigationVerdict::refuse:
      return false;
  }
  return false;
}

void new_window_handler(webshell::App& app, Shell& shell, std::string_view url) {
  switch (classify_navigation(shell.site, url)) {
    case NavigationVerdict::open_outside:
      open_https_throttled(app, shell, url);
      return;
    case NavigationVerdict::keep:
      // The keep verdict also covers about:blank and app-local addresses; a request for a new
      // window with one of those is dropped, and the main window stays where it is.
      if (is_in_app_route(shell.site, url)) {
        if (webshell::Window* window = main_window(app)) window->navigate(std::string(url));
      }
      return;
    case NavigationVerdict::refuse:
      return;
  }
}

bool download_handler(std::string_view) {
  return false;
}

std::vector<std::string> top_frame_allow_patterns(boost::urls::url_view site) {
  // The URL as WebKit writes it: lower-case scheme and host, no default port.
  std::string scheme(site.scheme());
  std::string origin = "^" + regex_escape(scheme) + "://" + regex_escape(site.encoded_host());
  bool default_port = !site.has_port() || site.port().empty() ||
                      (scheme == "https" && site.port_number() == 443) ||
                      (scheme == "http" && site.port_number() == 80);
  if (!default_port) origin += ":" + std::string(site.port());
  return {origin + "/"};
}

webshell::NavigationRules main_navigation_rules(std::weak_ptr<webshell::App> app,
                                                std::shared_ptr<Shell> shell) {
  webshell::NavigationRules rules;
  rules.keeps = [shell](std::string_view url) {
    return classify_navigation(shell->site, url) == NavigationVerdict::keep;
  };
  rules.top_frame_allow = top_frame_allow_patterns(shell->site);
  // The address is classified again here so that an outside https one reaches the browser; the
  // returned verdict is not needed. Once the application is gone, nothing happens.
  rules.on_refused = [app, shell](webshell::Window&, const std::string& url) {
    if (auto locked = app.lock()) navigation_guard(*locked, *shell, url);
  };
  rules.on_rules_failed = [](const std::string& reason) {
    app_log("app", fmt::format("the main window's navigation rules could not be compiled ({}); "
                               "links the user follows to other sites still open in the browser",
                               reason));
  };
  return rules;
}

}  // namespace quorvel::app
