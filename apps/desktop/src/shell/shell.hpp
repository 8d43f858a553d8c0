// The web view manager's shared state (`Shell`), the main window accessor and the shell's HTTP
// client settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "net/http_client.hpp"
#include "routes.hpp"
#include "runtime/guarded.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

inline constexpr std::string_view kMainWindow = "main";

// What the built-in page shows (see shell/fallback.hpp).
enum class FallbackState { starting = 0, offline = 1, too_old = 2 };

struct ShellState {
  std::vector<std::string> links;  // incoming links the storefront has not had yet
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
  // 1 while a command owns the confirmation dialog; changed only by exchange.
  std::atomic<std::uint8_t> confirmation_open{0};
};

// The application handle as the shell's code holds it.
using AppHandle = std::shared_ptr<webshell::App>;

// The window labelled "main". Main thread only; nothing elsewhere.
webshell::Window* main_window(webshell::App& app);

// The shell's client (release manifest, site probe): connect 5 s, whole request 8 s;
// redirects followed, environment proxy honoured, idle connections kept 90 s.
platform::net::ClientSettings shell_client_settings(std::string user_agent);

}  // namespace quorvel::app
