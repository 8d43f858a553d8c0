// The fixture of the window tests of the page commands: the storefront page served over TLS by a
// fake site (trusted through the test authority), a real keyring, the fake cloud and fake
// Vantle of an install world, and the test's own X connection to find, focus and close the
// confirmation dialog.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "harness.hpp"
#include "install_world.hpp"
#include "keyring.hpp"

namespace quorvel::gui {

using testing::FakeSite;
using testing::ScriptedAnswer;

class PageCommands : public TlsSiteTest {
 protected:
  void SetUp() override {
    TlsSiteTest::SetUp();
    if (HasFatalFailure()) return;
    keyring_ = start_keyring(root_);
    world_.cloud.route_authorised("PUT", "/v1/desktop",
                                  ScriptedAnswer::json(200, R"({"id":"desk-1"})"));
    world_.cloud.route_authorised("GET", "/v1/me/vantle-jobs",
                                  ScriptedAnswer::json(200, "{\"items\":[]}"));
  }

  std::unique_ptr<Program> start_program() {
    auto env = tls_site_env(ca_file_);
    env.insert({{"QUORVEL_API_ORIGIN", world_.cloud.origin()},
                {"QUORVEL_ALLOW_LOOPBACK", "1"},
                {"QUORVEL_NO_SWEEP", "1"},
                {"QUORVEL_NO_MDNS", "1"}});
    return launch({}, std::move(env));
  }

  std::optional<nlohmann::json> wait_kind(const std::string& kind, Ms timeout = 30s,
                                          std::function<bool(const nlohmann::json&)> also = {}) {
    return secure_->wait_report(
        [&](const nlohmann::json& r) { return r.value("kind", "") == kind && (!also || also(r)); },
        timeout);
  }

  std::string log_text() const {
    std::ifstream in(root_ / "data" / "app.quorvel.desktop" / "logs" / "quorvel.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string jobs_seen() const {
    std::string out;
    for (const auto& r : secure_->reports())
      if (r.value("kind", "") != "route-load") out += r.dump() + "\n";
    return out;
  }

  bool keyring_ = false;
  e2e::InstallWorld world_;
};

// The page's constants: the ids of the test world.
std::string ids_js();

// An X window id (Xlib's Window), without Xlib's macros in every test file.
using XWindow = unsigned long;

bool x_display_open();
// The viewable top-level window with this title.
std::optional<XWindow> find_window(const std::string& title);
std::optional<XWindow> wait_window(const std::string& title, Ms timeout);
// What a window manager sends when the user closes a window.
void close_window(XWindow w);
// Raised and given the input focus, so that key presses reach it.
void focus(XWindow w);

}  // namespace quorvel::gui
