// Page events: "qv:" events that the program sends to the storefront.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace quorvel::app {

// Delivers a "qv:" event to the storefront, or drops it when the main web view does not show
// a storefront route. The route test and the evaluation run in one closure on the main thread.
// Any thread.
void deliver_page_event(const AppHandle& app, std::shared_ptr<Shell> shell, std::string event,
                        nlohmann::json payload);
// The same for a payload whose keys keep the order they were written in.
void deliver_page_event(const AppHandle& app, std::shared_ptr<Shell> shell, std::string event,
                        const nlohmann::ordered_json& payload);

}  // namespace quorvel::app
