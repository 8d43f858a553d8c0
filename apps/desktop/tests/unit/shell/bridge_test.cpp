/*
 * Looks up the bridge's shared names in the scripts that run in the page, so that a name changed
 * on one side alone fails here instead of leaving calls or replies without a receiver. It also
 * fixes the wording for an unknown command.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "generated/app_context.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/page_delivery.hpp"

namespace quorvel::app {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// With the quotation marks included, a name that is merely part of a longer one does not count as
// found.
std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

TEST(BridgeProtocol, ScriptsSpellTheSameNames) {
  const std::filesystem::path desktop = QUORVEL_DESKTOP_SOURCE_DIR;
  std::string page(page_init_script());
  std::string relay(bridge_relay_script());
  std::string fallback = read(desktop / "fallback" / "fallback.js");
  EXPECT_NE(page.find(quoted(bridge::kPageGlobal)), std::string::npos);
  EXPECT_NE(page.find(quoted(bridge::kDeliverFunction)), std::string::npos);
  // Invoke and reply events pass between these two scripts, so both must spell them alike.
  for (const std::string* script : {&page, &relay}) {
    EXPECT_NE(script->find(quoted(bridge::kInvokeEvent)), std::string::npos);
    EXPECT_NE(script->find(quoted(bridge::kReplyEvent)), std::string::npos);
  }
  EXPECT_NE(relay.find(quoted(bridge::kMessageHandler)), std::string::npos);
  // The fallback script and the delivery text reach their names as properties of window, so the
  // search uses that form instead of a quoted string.
  EXPECT_NE(fallback.find("window." + std::string(bridge::kPageGlobal)), std::string::npos);
  EXPECT_NE(delivery_script_for_json_text("e", "1").find(
                "window." + std::string(bridge::kDeliverFunction) + "("),
            std::string::npos);
}

TEST(Bridge, RefusesAnUnknownNameInItsOwnWords) {
  EXPECT_EQ(unknown_command_text("qv_vantles"), "Command qv_vantles not found");
}

}  // namespace
}  // namespace quorvel::app
