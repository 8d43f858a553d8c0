// Stand-ins for desktop services on the test's own session bus (run the test inside
// dbus-run-session): a tray watcher (org.kde.StatusNotifierWatcher) that records the items
// registered with it, and a file manager (org.freedesktop.FileManager1) that records what it
// was asked to show. Each serves from a thread and a bus connection of its own; every member may
// be called from any thread.
//
// Also the client side a tray host would use: reading an item's properties and menu, and
// clicking a menu entry.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class BusPeer;

class TrayWatcherStandIn {
 public:
  // Owns the watcher's name; nothing when the bus or the name is not to be had.
  static std::unique_ptr<TrayWatcherStandIn> start();
  ~TrayWatcherStandIn();

  // The registered items, "unique-bus-name/object/path", in order of registration.
  std::vector<std::string> items() const;
  std::optional<std::string> wait_item(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  TrayWatcherStandIn(std::shared_ptr<State> state, std::unique_ptr<BusPeer> peer);
  std::shared_ptr<State> state_;
  std::unique_ptr<BusPeer> peer_;  // let go first: it serves from `state_`
};

class FileManagerStandIn {
 public:
  static std::unique_ptr<FileManagerStandIn> start();
  ~FileManagerStandIn();

  // The URIs of every ShowItems call, in order.
  std::vector<std::string> shown() const;
  bool wait_shown(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  FileManagerStandIn(std::shared_ptr<State> state, std::unique_ptr<BusPeer> peer);
  std::shared_ptr<State> state_;
  std::unique_ptr<BusPeer> peer_;
};

// One entry of a tray item's menu as a host reads it (com.canonical.dbusmenu).
struct TrayMenuEntry {
  int id = 0;
  std::string label;  // empty for a separator
  bool separator = false;
  bool enabled = true;
  bool visible = true;
};

struct TrayItemView {
  std::string id;
  std::string title;
  std::string status;  // "Active", "Passive" or "NeedsAttention"
  std::string icon_name;
  std::string icon_theme_path;
  std::vector<TrayMenuEntry> menu;  // the top level
};

// Reads an item ("bus-name/object/path") over the session bus; nothing when it does not answer.
std::optional<TrayItemView> read_tray_item(const std::string& item);
// Sends the "clicked" event of a menu entry, as a host does when the user chooses it.
bool click_tray_menu_entry(const std::string& item, int entry_id);

// Activates an action that a GApplication exports ("org.gtk.Actions" at its object path), as
// a desktop shell may; `bus_name` is the application's identifier.
bool activate_app_action(const std::string& bus_name, const std::string& action);

}  // namespace quorvel::testing
