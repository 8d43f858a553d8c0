// The program's icon in the desktop's tray: a StatusNotifierItem made by the AppIndicator
// library, which is opened at run time (libayatana-appindicator3, else libappindicator3), so a
// desktop without it still runs the program, only without a tray. Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorvel::platform::tray {

// One entry of the icon's menu; an empty `id` is a separator.
struct TrayMenuEntry {
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string id;     // the item's identifier on the bus
  std::string title;  // the name the desktop shows for the item
  // An image file that the tray host reads (the library names icons by file, not by pixels).
  std::filesystem::path icon_file;
  // Opened by a click on the icon; every entry is enabled.
  std::vector<TrayMenuEntry> menu;
  // Receives the identifier of a chosen entry.
  std::function<void(const std::string& id)> on_item;
  bool visible = false;
};

class Tray {
 public:
  struct Impl;
  // Fails when no AppIndicator library can be opened (the text says why) or the item cannot be
  // made.
  static std::expected<std::unique_ptr<Tray>, std::string> create(TrayOptions options);
  explicit Tray(std::unique_ptr<Impl> impl);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // A hidden item stays on the bus as passive: hosts do not show it.
  void set_visible(bool visible);
  bool visible() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes pixels of 8-bit RGBA, row by row from the top, as a PNG file, replacing it. Makes the
// missing folders (mode 0700).
std::expected<void, std::string> write_png(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> rgba, int width,
                                           int height);

}  // namespace quorvel::platform::tray
