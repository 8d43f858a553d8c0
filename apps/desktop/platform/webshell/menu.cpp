/*
 * Turns a tree of MenuEntry values into a GTK menu model plus one application action per item.
 * install_menu calls build_model, which splits a level at its separators and hands each run to
 * append_entries; that registers items through add_action and re-enters build_model for submenus.
 * An error at any depth stops the build and comes back as text. Choosing an item activates its
 * action, and on_activate passes the identifier to menu_event_handler. install_menu has to run
 * before the application's startup signal, which puts the finished model in place.
 */
#include "webshell/menu.hpp"

#include <gtk/gtk.h>

#include <span>

#include "webshell/internal.hpp"

namespace quorvel::webshell {

MenuEntry MenuEntry::item(std::string id, std::string text, std::string accelerator) {
  MenuEntry entry;
  entry.kind = Kind::item;
  entry.id = std::move(id);
  entry.text = std::move(text);
  entry.accelerator = std::move(accelerator);
  return entry;
}

MenuEntry MenuEntry::submenu(std::string text, std::vector<MenuEntry> children) {
  MenuEntry entry;
  entry.kind = Kind::submenu;
  entry.text = std::move(text);
  entry.children = std::move(children);
  return entry;
}

MenuEntry MenuEntry::separator() {
  MenuEntry entry;
  entry.kind = Kind::separator;
  return entry;
}

namespace {

// Changes A to Z alone, whatever the locale; the bytes of other UTF-8 characters pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// The result has at least one part, even for empty text, so a caller may use back(). Empty parts
// are kept: "Ctrl++" gives "Ctrl", "" and "". The views point into `text`, which must outlive
// them.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) return parts;
    start = plus + 1;
  }
}

}  // namespace

// "Alt+Left" becomes "<Alt>Left": all parts but the last are modifiers, matched without regard to
// case, while a longer key name keeps its spelling because GTK's key names are case-sensitive. An
// empty part counts as an unknown modifier, so "Ctrl++" is refused.
std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator) {
  auto parts = split_plus(accelerator);
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string modifier = lower(parts[i]);
    if (modifier == "cmdorctrl" || modifier == "ctrl" || modifier == "control") {
      out += "<Control>";
    } else if (modifier == "shift") {
      out += "<Shift>";
    } else if (modifier == "alt") {
      out += "<Alt>";
    } else if (modifier == "super") {
      out += "<Super>";
    } else {
      return std::unexpected("unknown modifier in the accelerator " + std::string(accelerator));
    }
  }
  std::string key(parts.back());
  // GTK matches letters by their lower-case key; Shift is a modifier of its own.
  if (key.size() == 1) key = lower(key);
  out += key;
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(out.c_str(), &keyval, &mods);
  // GTK reports text it cannot parse by a zero key value. "Ctrl+" ends in an empty key and is
  // refused here too.
  if (key.empty() || keyval == 0) {
    return std::unexpected("unknown key in the accelerator " + std::string(accelerator));
  }
  return out;
}

namespace {

struct ActionTarget {
  App::Impl* app;
  std::string id;
};

void on_activate(GSimpleAction*, GVariant*, gpointer data) {
  auto* target = static_cast<ActionTarget*>(data);
  auto& app = *target->app;
  if (app.menu_event_handler) app.menu_event_handler(*app.self, target->id);
}

std::expected<void, std::string> add_action(App::Impl& app, const MenuEntry& entry) {
  if (!g_action_name_is_valid(entry.id.c_str())) {
    return std::unexpected("the menu item identifier is not valid: " + entry.id);
  }
  // Items at all levels share the application's one action map, so identifiers must differ across
  // the whole menu, submenus included.
  if (g_action_map_lookup_action(G_ACTION_MAP(app.gtk_app), entry.id.c_str())) {
    return std::unexpected("two menu items are identified as " + entry.id);
  }
  std::string detailed = "app." + entry.id;
  if (!entry.accelerator.empty()) {
    auto accel = gtk_accelerator(entry.accelerator);
    if (!accel) return std::unexpected(accel.error());
    const gchar* accels[] = {accel->c_str(), nullptr};
    gtk_application_set_accels_for_action(app.gtk_app, detailed.c_str(), accels);
  }
  auto action = GRef<GSimpleAction>::adopt(g_simple_action_new(entry.id.c_str(), nullptr));
  // The closure owns the ActionTarget and deletes it when the handler goes away. It holds a copy
  // of the identifier because the entry need not outlive the build.
  g_signal_connect_data(
      action.get(), "activate", G_CALLBACK(on_activate), new ActionTarget{&app, entry.id},
      [](gpointer data, GClosure*) { delete static_cast<ActionTarget*>(data); }, GConnectFlags{});
  g_action_map_add_action(G_ACTION_MAP(app.gtk_app), G_ACTION(action.get()));
  return {};
}

std::expected<GRef<GMenu>, std::string> build_model(App::Impl& app,
                                                    const std::vector<MenuEntry>& entries);

// Appends the entries between two separators to `menu`.
std::expected<void, std::string> append_entries(App::Impl& app, GMenu* menu,
                                                std::span<const MenuEntry> entries) {
  for (const auto& entry : entries) {
    if (entry.kind == MenuEntry::Kind::item) {
      if (auto added = add_action(app, entry); !added) return added;
      g_menu_append(menu, entry.text.c_str(), ("app." + entry.id).c_str());
    } else if (entry.kind == MenuEntry::Kind::submenu) {
      auto sub = build_model(app, entry.children);
      if (!sub) return std::unexpected(sub.error());
      g_menu_append_submenu(menu, entry.text.c_str(), G_MENU_MODEL(sub->get()));
    }
  }
  return {};
}

// A menu model shows separators as the borders of sections.
std::expected<GRef<GMenu>, std::string> build_model(App::Impl& app,
                                                    const std::vector<MenuEntry>& entries) {
  auto menu = GRef<GMenu>::adopt(g_menu_new());
  std::vector<std::span<const MenuEntry>> sections;
  std::size_t start = 0;
  // The step at i == size closes the last run. For item, separator, item the runs are [0,1) and
  // [2,3); a separator at the end leaves an empty run at offset size, which subspan permits.
  for (std::size_t i = 0; i <= entries.size(); ++i) {
    if (i == entries.size() || entries[i].kind == MenuEntry::Kind::separator) {
      sections.push_back(std::span(entries).subspan(start, i - start));
      start = i + 1;
    }
  }
  // Without separators the entries go straight into the menu, so those of the menu bar stay at its
  // top level instead of inside a section.
  if (sections.size() == 1) {
    if (auto added = append_entries(app, menu.get(), sections.front()); !added) {
      return std::unexpected(added.error());
    }
    return menu;
  }
  for (auto section : sections) {
    if (section.empty()) continue;
    auto part = GRef<GMenu>::adopt(g_menu_new());
    if (auto added = append_entries(app, part.get(), section); !added) {
      return std::unexpected(added.error());
    }
    g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(part.get()));
  }
  return menu;
}

}  // namespace

std::expected<void, std::string> install_menu(App::Impl& app, const Menu& menu) {
  // Actions and accelerators are registered during this call; the menu bar alone waits for
  // startup. The handler holds its own reference to the model, released with the closure, because
  // `model` goes away on return.
  auto model = build_model(app, menu);
  if (!model) return std::unexpected(model.error());
  // GTK takes the menu bar only from a registered application: at start-up, before any window.
  g_signal_connect_data(
      app.gtk_app, "startup", G_CALLBACK(+[](GApplication* gapp, gpointer data) {
        gtk_application_set_menubar(GTK_APPLICATION(gapp), G_MENU_MODEL(data));
      }),
      g_object_ref(model->get()), [](gpointer data, GClosure*) { g_object_unref(data); },
      G_CONNECT_AFTER);
  return {};
}

}  // namespace quorvel::webshell
