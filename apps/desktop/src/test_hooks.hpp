// The test hooks that are not deployment origins (those are in the generated configuration):
// the extra certificate authority and the trace of what the window showed. A release build
// reads none of them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::app {

// The PEM file of authorities named by QUORVEL_TEST_CA, trusted besides the system store by the
// program's HTTP clients and its web view. Only a build with test hooks reads the variable, and
// only an absolute path to a readable regular file counts; any other value is noted once (on
// stderr and in the log) and answers nothing. The variable is read once per process.
std::optional<std::filesystem::path> test_ca_file();

// The core's switches that tests turn: QUORVEL_ALLOW_LOOPBACK (typed loopback addresses
// accepted), QUORVEL_NO_SWEEP (no subnet sweep) and QUORVEL_NO_MDNS (no mDNS browsing), each on
// when its value is exactly "1". All off in a build without test hooks.
struct CoreTestHooks {
  bool allow_loopback = false;
  bool no_sweep = false;
  bool no_mdns = false;
};
CoreTestHooks core_test_hooks();

// Test builds only: the wait of the background self-update before its first look and between
// looks, in whole milliseconds from QUORVEL_SELF_UPDATE_DELAY_MS (digits only, at most a day).
// Nothing otherwise, and in a build without test hooks.
std::optional<std::chrono::milliseconds> self_update_delay();

// Test builds only: appends one line to the file named by QUORVEL_TEST_TRACE, so black-box
// tests can see what the window showed. Does nothing otherwise.
void test_trace(std::string_view line);

}  // namespace quorvel::app
