// The restart at exit starts the program anew after giving up the single-instance bus name, so
// the new process becomes the running instance instead of handing itself to the old one; a
// restart in place does the same with the program's own arguments.
// Runs under an X server and a D-Bus session of its own (see CMakeLists.txt).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// A restart in place asked for from another thread: the first process asks and never returns
// from run(); the restarted one writes the arguments it got.
int in_place_main(int argc, char** argv) {
  const std::string marker = argv[2];
  std::vector<std::string> args(argv, argv + argc);
  if (!read_file(marker).empty()) {
    std::string seen = "restarted:";
    for (int i = 1; i < argc; ++i) seen += std::string(i > 1 ? "|" : "") + argv[i];
    std::ofstream(marker) << seen << "\n";
    return 0;
  }
  std::ofstream(marker) << "first\n";
  AppBuilder builder;
  builder.single_instance([](App&, std::vector<std::string>, std::string) {});
  std::thread asker;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    asker = std::thread([&app] { app.restart_in_place(); });
    return {};
  });
  auto app = builder.build(kAppId, args);
  if (!app) return 2;
  (*app)->run([](App&, RunEvent) {});
  // Not reached: run() ends the process after the restart.
  if (asker.joinable()) asker.join();
  return 3;
}

TEST(Restart, InPlaceStartsTheProgramAgainWithItsOwnArguments) {
  auto marker = std::filesystem::temp_directory_path() /
                ("quorvel-restart-in-place-" + std::to_string(getpid()) + ".txt");
  std::filesystem::remove(marker);
  const std::string spaced = "two words";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(g_self.c_str(), g_self.c_str(), "--in-place", marker.c_str(), spaced.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!read_file(marker).starts_with("restarted") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(read_file(marker), "restarted:--in-place|" + marker.string() + "|" + spaced);
  std::filesystem::remove(marker);
}

}  // namespace

int main(int argc, char** argv) {
  g_self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child_main(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--in-place") == 0) return in_place_main(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
