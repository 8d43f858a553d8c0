/*
 * Links gather in the shared state under its guard and leave it all at once when a storefront
 * route is shown, each as one evaluated script.
 */
#include "shell/link_queue.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "shell/page_delivery.hpp"

namespace quorvel::app {

void queue_link(Shell& shell, std::string text) {
  shell.state.with([&](ShellState& s) {
    if (s.links.size() < kMaxKeptLinks) s.links.push_back(std::move(text));
  });
}

void deliver_deep_links(webshell::Window& window, Shell& shell, std::string_view url) {
  if (!is_in_app_route(shell.site, url)) return;
  // The exchange empties the queue under the guard, so two deliveries cannot send the same link,
  // and the scripts run after the guard is released.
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

}  // namespace quorvel::app
