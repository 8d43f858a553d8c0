#include "shell/page_events.hpp"

#include <utility>

#include "json/json_text.hpp"
#include "shell/page_delivery.hpp"

namespace quorvel::app {
namespace {

void deliver_script(const AppHandle& app, std::shared_ptr<Shell> shell, std::string script) {
  if (!app || !shell) return;
  // The route is tested and the script evaluated in one turn of the main thread, so the page
  // that passed the test is the page that gets the event.
  webshell::post_to_main([app, shell, script = std::move(script)] {
    webshell::Window* window = main_window(*app);
    if (!window) return;
    auto url = window->url();
    if (!url || !is_in_app_route(shell->site, *url)) return;
    window->eval(script);
  });
}

}  // namespace

void deliver_page_event(const AppHandle& app, std::shared_ptr<Shell> shell, std::string event,
                        nlohmann::json payload) {
  if (!app || !shell) return;
  auto script = delivery_script(event, payload);
  if (!script) return;
  deliver_script(app, std::move(shell), std::move(*script));
}

void deliver_page_event(const AppHandle& app, std::shared_ptr<Shell> shell, std::string event,
                        const nlohmann::ordered_json& payload) {
  if (!app || !shell) return;
  deliver_script(app, std::move(shell),
                 delivery_script_for_json_text(event, platform::json::dump_json(payload)));
}

}  // namespace quorvel::app
