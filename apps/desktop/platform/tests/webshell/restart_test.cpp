// The restart at exit starts the program anew after giving up the single-instance bus name, so
// the new process becomes the running instance instead of handing itself to the old one.
// Runs under an X server and a D-Bus session of its own (see CMakeLists.txt).
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "webshell/app.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::webshell::App;
using quorvel::webshell::AppBuilder;
using quorvel::webshell::RunEvent;

constexpr const char* kAppId = "app.quorvel.WebshellRestartTest";

std::string g_self;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// The relaunched process: says whether it became the running instance, then ends.
int child_main(const std::string& marker) {
  bool primary = false;
  AppBuilder builder;
  builder.single_instance([](App&, std::vector<std::string>, std::string) {});
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    primary = true;
    app.exit();
    return {};
  });
  auto app = builder.build(kAppId, {g_self, "--child", marker});
  if (!app) return 2;
  (*app)->run([](App&, RunEvent) {});
  std::ofstream(marker) << (primary ? "primary" : "handed over") << "\n";
  return 0;
}

TEST(Restart, TheNewProcessBecomesTheRunningInstance) {
  auto marker = std::filesystem::temp_directory_path() /
                ("quorvel-restart-" + std::to_string(getpid()) + ".txt");
  std::filesystem::remove(marker);
  bool restarted = false;
  AppBuilder builder;
  builder.single_instance([](App&, std::vector<std::string>, std::string) {});
  builder.setup([](App& app) -> std::expected<void, std::string> {
    app.exit();
    return {};
  });
  auto app = builder.build(kAppId, {g_self});
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ((*app)->executable(), g_self);
  (*app)->run([&](App& running, RunEvent event) {
    if (event == RunEvent::exit) restarted = running.restart({"--child", marker.string()});
  });
  ASSERT_TRUE(restarted);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (read_file(marker).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(read_file(marker), "primary");
  std::filesystem::remove(marker);
}

}  // namespace

int main(int argc, char** argv) {
  g_self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child_main(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
