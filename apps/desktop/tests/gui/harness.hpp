// Drives the real program under the test's own X server and D-Bus session: temporary home and
// XDG folders, a fake storefront, a recording "browser", the program's test trace, screenshots
// and synthetic input.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_site.hpp"

namespace quorvel::gui {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// One run of the program, in its own process group (its web processes die with it).
class Program {
 public:
  Program(pid_t pid) : pid_(pid) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { stop(); }
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the process to end; its exit status, or nothing when it did not end in time.
  std::optional<int> wait(Ms timeout);
  void stop();

 private:
  pid_t pid_;
  std::optional<int> status_;
};

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the program with the test's environment (site and download origin from `site`
  // unless set in `extra_env`) and arguments after the program path. `in_child` runs in the
  // new process just before the program is started; when it answers false the process ends
  // with code 125 instead.
  std::unique_ptr<Program> launch(std::vector<std::string> args = {},
                                  std::map<std::string, std::string> extra_env = {},
                                  std::function<bool()> in_child = {});

  // Lines of the program's test trace so far.
  std::vector<std::string> trace() const;
  bool wait_trace(const std::string& line, Ms timeout) const;
  std::size_t count_trace(const std::string& line) const;

  // Addresses the recording browser was asked to open, in order.
  std::vector<std::string> browser_urls() const;

  // Saves the X screen as a PNG in the test's output folder.
  void screenshot(const std::string& name) const;
  // Synthetic input through the XTEST extension.
  void click(int x, int y) const;
  void key(const char* keysym_name) const;
  // The _NET_WM_ICON of the top-level window with this title (width, height, then one ARGB
  // pixel per item); empty when there is no such window or it has no icon.
  std::vector<unsigned long> window_icon(const std::string& title) const;

  // Waits for a report of `site` of the given kind (e.g. "route-load"), optionally on a path.
  std::optional<nlohmann::json> wait_report(testing::FakeSite& from, const std::string& kind,
                                            Ms timeout, const std::string& path = "") const;

  // The executable that launch() starts; empty: the one this build made.
  std::filesystem::path program_;
  std::filesystem::path root_;
  std::filesystem::path out_;
  std::filesystem::path trace_file_;
  std::filesystem::path browser_file_;
  std::unique_ptr<testing::FakeSite> site_;
};

// A GuiTest with a second storefront and download origin that speaks TLS only, with a
// certificate from a throwaway authority whose certificate is in `ca_file_`.
class TlsSiteTest : public GuiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The environment that points the program at the TLS site, trusting `ca` through
  // QUORVEL_TEST_CA (with none, no test authority at all).
  std::map<std::string, std::string> tls_site_env(
      const std::optional<std::filesystem::path>& ca) const;

  std::unique_ptr<testing::FakeSite> secure_;
  std::filesystem::path ca_file_;
};

}  // namespace quorvel::gui
