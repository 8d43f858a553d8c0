// The fake cloud on its own, for trying the program by hand against loopback:
//   fake-cloud [--port N] [--user ID]
// It issues one session for the user, prints its token pair and the origin, answers the refresh
// route from its token table and an empty library, and serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fake_cloud.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

int usage() {
  std::fputs("usage: fake-cloud [--port N] [--user ID]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::testing::FakeCloudOptions options;
  std::string user = "user-1";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else {
      return usage();
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    quorvel::testing::FakeCloud cloud(options);
    const std::int64_t hour = 3600 * 1000;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto session = cloud.issue_session(user, now + hour, now + 24 * hour);
    cloud.route_authorised("GET", "/v1/me/library",
                           quorvel::testing::ScriptedAnswer::json(200, R"({"teams":[]})"));
    fmt::print("fake cloud on {}\nsession {}\n", cloud.origin(), session.pair_json());
    std::fflush(stdout);
    while (!g_stop) pause();
  } catch (const std::exception& e) {
    fmt::print(stderr, "fake-cloud: {}\n", e.what());
    return 1;
  }
  return 0;
}
