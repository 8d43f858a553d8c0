// The main web view's navigation, new-window and download rules, wired to the web shell.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url_view.hpp>

#include "shell/shell.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

// Hands a plain https address to the desktop's browser, at most once per 400 ms. Any thread.
bool open_https_throttled(webshell::App& app, Shell& shell, std::string_view url);

// Whether the main web view may go to `url`; an https address that may not is handed to the
// browser first.
bool navigation_guard(webshell::App& app, Shell& shell, std::string_view url);
// A page asked for a new window: a storefront route opens in the main window, an https
// address in the browser; no window is ever created.
void new_window_handler(webshell::App& app, Shell& shell, std::string_view url);
// Downloads are refused.
bool download_handler(std::string_view url);

// WebKit content-rule patterns of the addresses that a top-frame load may contact: the site's
// origin. (Which of its paths may stay is decided when the answer arrives.)
std::vector<std::string> top_frame_allow_patterns(boost::urls::url_view site);

// The rules and hooks of the main window, holding the application weakly.
webshell::NavigationRules main_navigation_rules(std::weak_ptr<webshell::App> app,
                                                std::shared_ptr<Shell> shell);

}  // namespace quorvel::app
