// The real program registers its link scheme with the desktop at start, in the XDG folders it
// was given and nowhere else, and does not turn starting at login on by itself.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace quorvel::gui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "app.quorvel.desktop.desktop";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a file exists and when it last changed, to tell that nobody touched it.
std::optional<std::int64_t> changed_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool wait_for(const std::function<bool()>& done, Ms timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

class Facilities : public GuiTest {};

TEST_F(Facilities, TheLinkSchemeIsRegisteredInTheProgramsOwnFolders) {
  // The folders of whoever runs the test, which the program must leave alone.
  std::vector<fs::path> outside;
  if (const char* home = std::getenv("HOME"); home && *home) {
    outside = {fs::path(home) / ".local/share/applications" / kEntryName,
               fs::path(home) / ".config/mimeapps.list",
               fs::path(home) / ".config/autostart" / kEntryName};
  }
  std::vector<std::optional<std::int64_t>> before;
  for (const auto& path : outside) before.push_back(changed_at(path));

  auto program = launch();
  const fs::path entry = root_ / "data/applications" / kEntryName;
  const fs::path mimeapps = root_ / "config/mimeapps.list";
  const std::string handler = std::string("x-scheme-handler/quorvel=") + kEntryName;
  ASSERT_TRUE(wait_for([&] { return read_text(mimeapps).find(handler) != std::string::npos; }, 20s))
      << read_text(mimeapps);
  ASSERT_TRUE(program->running());

  std::string text = read_text(entry);
  EXPECT_NE(text.find("\nExec=" + std::string(QUORVEL_BIN) + " %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/quorvel;\n"), std::string::npos) << text;
  // The test browser stays the handler of web addresses.
  EXPECT_NE(read_text(mimeapps).find("x-scheme-handler/https=test-browser.desktop"),
            std::string::npos);

  EXPECT_FALSE(fs::exists(root_ / "config/autostart"));
  EXPECT_FALSE(fs::exists(root_ / "home/.config"));
  EXPECT_FALSE(fs::exists(root_ / "home/.local"));
  for (std::size_t i = 0; i < outside.size(); ++i) {
    EXPECT_EQ(changed_at(outside[i]), before[i]) << outside[i];
  }
}

}  // namespace
}  // namespace quorvel::gui
