// The fixture of the in-process command tests: the program's own assembly of the core (on the
// real keyring when the test runs inside a keyring session, else in memory), its Log and Shell
// states, and the fake cloud and fake Vantle of an install world; commands are called through
// the command table as the bridge calls them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "command_call.hpp"
#include "commands/table.hpp"
#include "install_world.hpp"
#include "log.hpp"
#include "native.hpp"
#include "routes.hpp"
#include "secret_store.hpp"

namespace quorvel::app::it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedAnswer;

inline bool real_keyring() {
  const char* mode = std::getenv("QUORVEL_KEYRING_MODE");
  return mode && std::string_view(mode) == "keyring";
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-commands-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    auto app = webshell::AppBuilder().build("app.quorvel.commandtest", {"/opt/quorvel/quorvel"});
    ASSERT_TRUE(app) << app.error();
    app_ = *app;
    auto log = std::make_shared<Log>(root_ / "logs");
    register_app_log(log);
    app_->manage(log);
    auto site = parse_url("https://quorvel.example");
    app_->manage(std::make_shared<Shell>(*site, "1.2.3", "https://d.example", nullptr));
    auto config = core_config(world_.cloud.origin(), "1.2.3", root_ / "data", root_ / "cache",
                              CoreTestHooks{true, true, true}, true, std::nullopt);
    if (!real_keyring()) config.secrets = std::make_shared<core::MemorySecretStore>();
    auto native = assemble_native(app_, std::move(config));
    ASSERT_TRUE(native) << native.error();
    native_ = *native;
    app_->manage(native_);
    store_ = native_->core->secrets;
    // A keyring left from an earlier case of this process.
    (void)store_->remove("session");
    (void)store_->remove("session-access");
    world_.cloud.route_authorised("PUT", "/v1/desktop",
                                  ScriptedAnswer::json(200, R"({"id":"desk-1"})"));
  }
  void TearDown() override {
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  // The envelope the call was answered with.
  nlohmann::json call(std::string name, nlohmann::json args = nullptr) {
    return e2e::call_command(app_, std::move(name), std::move(args), 40s);
  }

  std::string status() { return call("qv_session_state")["ok"].value("status", "?"); }

  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string log_text() const {
    std::ifstream in(root_ / "logs" / std::string(kLogFileName));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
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

  fs::path root_;
  e2e::InstallWorld world_;
  AppHandle app_;
  std::shared_ptr<Native> native_;
  std::shared_ptr<core::SecretStore> store_;
};

}  // namespace quorvel::app::it
