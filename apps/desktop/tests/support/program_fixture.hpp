// The program in the test's own process: a headless application with the program's log, and the
// core and agent built by the program's own assembly against the fake cloud and fake Vantle of
// an InstallWorld, on temporary folders. The secrets go to the real keyring when the test runs
// inside a keyring session (QUORVEL_KEYRING_MODE=keyring), to memory otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "install_world.hpp"
#include "native.hpp"

namespace quorvel::app {

class ProgramFixture : public ::testing::Test {
 protected:
  // A temporary root folder (kept when the case failed) and no proxy of the machine.
  void SetUp() override;
  void TearDown() override;

  static bool real_keyring();

  // A headless application with this id whose log is written below root_ / "logs".
  void start_app(std::string_view app_id);
  // The core and agent of the program's assembly on app_, with the fake cloud as the API origin,
  // the data and cache folders below root_ and loopback peers allowed.
  void assemble_core();

  // Checks `done` every 20 ms until it holds or `limit` has passed.
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until(done, limit, false);
  }
  // The same, running the main thread's queue between the checks (where the host looks at the
  // window).
  template <class F>
  bool pump_until(F done, std::chrono::milliseconds limit) {
    return wait_until(done, limit, true);
  }

  // The program's log file so far.
  std::string log_text() const;

  std::filesystem::path root_;
  e2e::InstallWorld world_;
  AppHandle app_;
  std::shared_ptr<Native> native_;

 private:
  template <class F>
  bool wait_until(F& done, std::chrono::milliseconds limit, bool pump) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (pump) run_main_queue();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static void run_main_queue();
};

}  // namespace quorvel::app
