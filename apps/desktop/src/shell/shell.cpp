/*
 * Sets up the shell's constant members, looks up the main window and fills in the limits of the
 * shell's HTTP client.
 */
#include "shell/shell.hpp"

#include <utility>

namespace quorvel::app {

// These four members are const once built, so any thread may read them without the guard that
// `state` needs.
Shell::Shell(boost::urls::url site_, std::string version_, std::string download_origin_,
             std::shared_ptr<platform::net::HttpClient> http_)
    : site(std::move(site_)),
      version(std::move(version_)),
      download_origin(std::move(download_origin_)),
      http(std::move(http_)) {}

webshell::Window* main_window(webshell::App& app) {
  return app.window(kMainWindow);
}

platform::net::ClientSettings shell_client_settings(std::string user_agent) {
  platform::net::ClientSettings s;
  s.user_agent = std::move(user_agent);
  s.connect_timeout = std::chrono::seconds(5);
  s.request_timeout = std::chrono::seconds(8);
  s.follow_redirects = platform::net::kMaxRedirects;
  s.use_environment_proxy = true;
  s.keep_alive_idle = std::chrono::seconds(90);
  return s;
}

}  // namespace quorvel::app
