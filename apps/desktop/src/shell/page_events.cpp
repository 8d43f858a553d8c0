#include "shell/page_events.hpp"

#include <utility>

#include "shell/page_delivery.hpp"

namespace quorvel::app {

void deliver_page_event(const AppHandle& app, std::shared_ptr<Shell> shell, std::string event,
                        nlohmann::json payload) {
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

}  // namespace quorvel::app
