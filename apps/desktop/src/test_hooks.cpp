/*
 * Turns environment variables into test switches in a build that defines QUORVEL_TEST_HOOKS; in
 * other builds the switches stay off and the other functions answer nothing or do nothing. The
 * certificate file and the trace path are looked up once and kept in function statics, while the
 * rest is read at each call.
 */
#include "test_hooks.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "log.hpp"

namespace quorvel::app {
namespace {

#ifdef QUORVEL_TEST_HOOKS
void note(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  app_log("app", line);
}

std::optional<std::filesystem::path> read_test_ca() {
  const char* value = std::getenv("QUORVEL_TEST_CA");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // With the error code, a failed lookup makes is_regular_file answer false instead of throwing.
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec) ||
      ::access(value, R_OK) != 0) {
    note(fmt::format("QUORVEL_TEST_CA is ignored: {} is not an absolute path to a readable file",
                     value));
    return std::nullopt;
  }
  app_log("app", fmt::format("trusting the authorities in {} besides the system store", value));
  return path;
}

bool flag_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}
#endif

}  // namespace

CoreTestHooks core_test_hooks() {
  CoreTestHooks hooks;
#ifdef QUORVEL_TEST_HOOKS
  hooks.allow_loopback = flag_on("QUORVEL_ALLOW_LOOPBACK");
  hooks.no_sweep = flag_on("QUORVEL_NO_SWEEP");
  hooks.no_mdns = flag_on("QUORVEL_NO_MDNS");
#endif
  return hooks;
}

std::optional<std::filesystem::path> test_ca_file() {
#ifdef QUORVEL_TEST_HOOKS
  // The static is initialised once, even when threads race for it, so a bad value is noted once
  // and callers get the same answer.
  static const std::optional<std::filesystem::path> file = read_test_ca();
  return file;
#else
  return std::nullopt;
#endif
}

std::optional<std::chrono::milliseconds> self_update_delay() {
#ifdef QUORVEL_TEST_HOOKS
  const char* value = std::getenv("QUORVEL_SELF_UPDATE_DELAY_MS");
  // Eight digits at most keep strtol clear of overflow. 86400000, one day, passes the limit below,
  // and 99999999 is refused there.
  if (!value || !*value || std::strlen(value) > 8) return std::nullopt;
  for (const char* c = value; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
  }
  const long ms = std::strtol(value, nullptr, 10);
  if (ms > 24L * 3600 * 1000) return std::nullopt;
  return std::chrono::milliseconds(ms);
#else
  return std::nullopt;
#endif
}

void test_trace([[maybe_unused]] std::string_view line) {
#ifdef QUORVEL_TEST_HOOKS
  static const char* path = std::getenv("QUORVEL_TEST_TRACE");
  if (!path || !*path) return;
  // Keeps lines from different threads whole. Opening and closing the file for each line makes it
  // readable at once.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fclose(file);
  }
#endif
}

}  // namespace quorvel::app
