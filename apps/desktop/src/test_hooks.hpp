// The test hooks that are not deployment origins (those are in the generated configuration).
// A release build reads none of them.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::app {

// The PEM file of authorities named by QUORVEL_TEST_CA, trusted besides the system store by the
// program's HTTP clients and its web view. Only a build with test hooks reads the variable, and
// only an absolute path to a readable regular file counts; any other value is noted once (on
// stderr and in the log) and answers nothing. The variable is read once per process.
std::optional<std::filesystem::path> test_ca_file();

}  // namespace quorvel::app
