// One page command called through the command table as the bridge calls it, from the window
// "main", and its answer envelope waited for.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/table.hpp"

namespace quorvel::e2e {

// The envelope ({"ok": ...} or {"err": ...}), or {"timeout": true} when none came in time.
inline nlohmann::json call_command(const app::AppHandle& app, std::string name, nlohmann::json args,
                                   std::chrono::milliseconds limit) {
  auto sent = std::make_shared<std::promise<std::string>>();
  auto answer = sent->get_future();
  app::CommandCall command{std::move(name), std::move(args), "main",
                           app::CommandResolver([sent](nlohmann::ordered_json envelope) {
                             sent->set_value(envelope.dump());
                           })};
  EXPECT_TRUE(app::invoke_handler(app, command));
  if (answer.wait_for(limit) != std::future_status::ready) return {{"timeout", true}};
  return nlohmann::json::parse(answer.get());
}

}  // namespace quorvel::e2e
