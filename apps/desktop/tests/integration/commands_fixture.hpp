// The fixture of the in-process command tests: the program in the test's own process with its
// Shell state; commands are called through the command table as the bridge calls them.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "command_call.hpp"
#include "commands/table.hpp"
#include "install_world.hpp"
#include "log.hpp"
#include "native.hpp"
#include "program_fixture.hpp"
#include "routes.hpp"
#include "secret_store.hpp"

namespace quorvel::app::it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedAnswer;

class Commands : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_app("app.quorvel.commandtest"));
    auto site = parse_url("https://quorvel.example");
    app_->manage(std::make_shared<Shell>(*site, "1.2.3", "https://d.example", nullptr));
    ASSERT_NO_FATAL_FAILURE(assemble_core());
    app_->manage(native_);
    store_ = native_->core->secrets;
    // A keyring left from an earlier case of this process.
    (void)store_->remove("session");
    (void)store_->remove("session-access");
    world_.cloud.route_authorised("PUT", "/v1/desktop",
                                  ScriptedAnswer::json(200, R"({"id":"desk-1"})"));
  }

  // The envelope the call was answered with.
  nlohmann::json call(std::string name, nlohmann::json args = nullptr) {
    return e2e::call_command(app_, std::move(name), std::move(args), 40s);
  }

  std::string status() { return call("qv_session_state")["ok"].value("status", "?"); }

  bool logged(std::string_view line, std::string_view tag = "session") const {
    return log_text().find(fmt::format(" {}: {}", tag, line)) != std::string::npos;
  }

  // Device-code polls of the fake cloud, by device code.
  std::size_t polls(std::string_view device_code) const {
    std::size_t n = 0;
    for (const auto& r : world_.cloud.requests_to("POST", "/v1/auth/device/poll"))
      n += r.body.find(device_code) != std::string::npos;
    return n;
  }

  std::shared_ptr<core::SecretStore> store_;
};

}  // namespace quorvel::app::it
