// The application menu: a menu bar on every application window, shortcuts for its items, and
// the one handler that every chosen item reaches with the item's identifier.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::webshell {

class App;

struct MenuEntry {
  enum class Kind { item, submenu, separator };
  Kind kind = Kind::item;
  // item: what the menu-event handler receives. Letters, digits, "-" and "." only.
  std::string id;
  std::string text;
  // item: e.g. "Ctrl+Q", "CmdOrCtrl+Shift+L", "Alt+Left"; empty for none.
  std::string accelerator;
  std::vector<MenuEntry> children;  // submenu

  static MenuEntry item(std::string id, std::string text, std::string accelerator = {});
  static MenuEntry submenu(std::string text, std::vector<MenuEntry> children);
  static MenuEntry separator();
};

// The entries of the menu bar, in order. An item at the top level acts when chosen in the bar.
using Menu = std::vector<MenuEntry>;
using MenuBuilder = std::function<std::expected<Menu, std::string>(App&)>;
// Main thread; `id` is the chosen item's identifier.
using MenuEventHandler = std::function<void(App&, const std::string& id)>;

// An accelerator as the menu is written ("CmdOrCtrl+Shift+L": modifiers joined by "+", the
// key last; CmdOrCtrl is the Ctrl key here) in GTK's form ("<Control><Shift>l"). Refuses an
// unknown modifier or a key that GTK does not know.
std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace quorvel::webshell
