#include "shell/fallback.hpp"

#include "generated/access.hpp"
#include "json/json_text.hpp"
#include "shell/page_delivery.hpp"
#include "test_hooks.hpp"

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
  return "offline";
}

nlohmann::ordered_json FallbackView::to_json() const {
  nlohmann::ordered_json view;
  view["state"] = fallback_state_word(state);
  view["version"] = version;
  view["site"] = site;
  return view;
}

FallbackView fallback_payload(const Shell& shell) {
  FallbackView view;
  view.state = shell.state.with([](const ShellState& s) { return s.fallback; });
  view.version = shell.version;
  std::string host(shell.site.host());
  view.site = host.empty() ? std::string("the Quorvel site") : host;
  return view;
}

void show_fallback_page(webshell::Window& window, Shell& shell,
                        const std::optional<std::string>& current_url, FallbackState state) {
  shell.state.with([&](ShellState& s) { s.fallback = state; });
  test_trace(std::string("fallback ") + std::string(fallback_state_word(state)));
  if (current_url && !is_app_local_url(*current_url)) {
    // The page asks for its state once it has loaded.
    window.navigate(built_in_page_url());
    return;
  }
  std::string payload = platform::json::dump_json(fallback_payload(shell).to_json());
  window.eval(delivery_script_for_json_text("fallback:state", payload));
}

std::string built_in_page_url() {
  return std::string(kBuiltInPageUrl);
}

}  // namespace quorvel::app
