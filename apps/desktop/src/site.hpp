// The site probe: shows "starting", checks the release manifest and the site, then opens the
// storefront in the main window; "offline" or "too_old" on the built-in page otherwise. Also
// the main web view's page-load hook, which ties finished loads to the probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

inline constexpr std::chrono::seconds kManifestTimeout{4};
inline constexpr std::chrono::seconds kProbeWatchdog{25};
inline constexpr std::string_view kManifestPath = "/desktop/latest.json";

struct ProbeTarget {
  enum class Kind { Default, Path, Reload };
  Kind kind = Kind::Default;
  std::string path;  // for Path

  static ProbeTarget Default() { return {}; }
  static ProbeTarget Path(std::string path) { return {Kind::Path, std::move(path)}; }
  static ProbeTarget Reload() { return {Kind::Reload, {}}; }
};

// Starts one probe on the asynchronous runtime; returns at once. Any thread.
void start_site_probe(const AppHandle& app, std::shared_ptr<Shell> shell, ProbeTarget target);

// The probe's task body.
boost::asio::awaitable<void> run_site_probe(AppHandle app, std::shared_ptr<Shell> shell,
                                            std::uint64_t generation, ProbeTarget target);

// Shows a fallback state in the main window, or only records it when there is none. Any
// thread; the window work runs on the main thread.
void set_fallback_state(const AppHandle& app, std::shared_ptr<Shell> shell, FallbackState state);

// The minimum version of the release manifest, trimmed, when its text is a JSON object whose
// "minimum" is a string (the triple is not checked here).
std::optional<std::string> manifest_minimum(std::string_view body);

// The page-load hook of the main web view. Main thread.
void page_load_handler(const AppHandle& app, const std::shared_ptr<Shell>& shell,
                       webshell::Window& window, const std::string& url,
                       webshell::PageLoadEvent event, webshell::LoadFailure failure);

}  // namespace quorvel::app
