/*
 * Shows a tray icon with a menu through an indicator library loaded at run time, and writes the
 * image files such icons are named by. Creating a tray looks up the shared function table, makes
 * the indicator, gives it icon, title and menu, and sets its visibility last. Choosing a menu
 * entry calls back into the heap-allocated Impl, which holds the callback and the entry
 * identifiers. The destructor therefore takes the menu apart while Impl still exists.
 */
#include "tray/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <array>
#include <string_view>

namespace quorvel::platform::tray {
namespace {

// The library's own values (AppIndicatorCategory, AppIndicatorStatus).
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

// The few entry points used, resolved once from whichever library opened.
struct Library {
  GObject* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(GObject*, int status) = nullptr;
  void (*set_menu)(GObject*, GtkMenu* menu) = nullptr;
  void (*set_title)(GObject*, const char* title) = nullptr;
  void (*set_icon_theme_path)(GObject*, const char* path) = nullptr;
  void (*set_icon_full)(GObject*, const char* icon_name, const char* description) = nullptr;
};

// Tried in this order; the first that opens and has all the entry points is used.
constexpr std::array<const char*, 2> kLibraryNames = {"libayatana-appindicator3.so.1",
                                                      "libappindicator3.so.1"};

template <class F>
bool resolve(void* handle, const char* name, F& out) {
  // F is deduced from the table's member, so each address gets that member's signature. Nothing
  // checks it against the library; the declarations in Library must match its C functions.
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

std::expected<Library, std::string> open_library() {
  std::string failures;
  for (const char* name : kLibraryNames) {
    // Kept open for the life of the process: its objects live as long as the tray does.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror clears its message when read, so it is called once and the result kept.
      const char* why = dlerror();
      if (!failures.empty()) failures += "; ";
      failures += why ? why : name;
      continue;
    }
    // A fresh table for each candidate, so pointers from two libraries are never mixed.
    Library lib;
    if (resolve(handle, "app_indicator_new", lib.create) &&
        resolve(handle, "app_indicator_set_status", lib.set_status) &&
        resolve(handle, "app_indicator_set_menu", lib.set_menu) &&
        resolve(handle, "app_indicator_set_title", lib.set_title) &&
        resolve(handle, "app_indicator_set_icon_theme_path", lib.set_icon_theme_path) &&
        resolve(handle, "app_indicator_set_icon_full", lib.set_icon_full)) {
      return lib;
    }
    if (!failures.empty()) failures += "; ";
    // Reasons from both candidates are joined with "; ", so the final error explains each failed
    // attempt.
    failures += std::string(name) + " lacks an entry point";
  }
  return std::unexpected(failures);
}

const std::expected<Library, std::string>& library() {
  // Initialised on the first call and kept, failure included: a library installed later is not
  // noticed until the program restarts.
  static const std::expected<Library, std::string> lib = open_library();
  return lib;
}

}  // namespace

// Menu signals hold a raw pointer to this object, so it must stay at one address. Moving the
// unique_ptr that owns it into Tray does not move the object.
struct Tray::Impl {
  Library lib;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_item;
  // Each string has its own allocation because the signal data points at it; growing the vector
  // moves only the unique_ptrs.
  std::vector<std::unique_ptr<std::string>> ids;  // the entries' signal data
  bool visible = false;
};

namespace {

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<std::pair<Tray::Impl*, const std::string*>*>(data);
  if (item->first->on_item) item->first->on_item(*item->second);
}

GtkWidget* build_menu(Tray::Impl& impl, const std::vector<TrayMenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  // Takes a reference of our own, which the Tray destructor gives back.
  g_object_ref_sink(menu);
  for (const auto& entry : entries) {
    if (entry.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    impl.ids.push_back(std::make_unique<std::string>(entry.id));
    // The pair belongs to the connection: the lambda deletes it when the handler is removed, as
    // happens when the item is destroyed.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate),
        new std::pair<Tray::Impl*, const std::string*>(&impl, impl.ids.back().get()),
        [](gpointer data, GClosure*) {
          delete static_cast<std::pair<Tray::Impl*, const std::string*>*>(data);
        },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // The library exports only the entries that are shown.
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  const auto& lib = library();
  if (!lib) return std::unexpected(lib.error());
  auto impl = std::make_unique<Impl>();
  impl->lib = *lib;
  impl->on_item = std::move(options.on_item);
  // Folder and stem together name the image: "/tmp/icons/app.png" becomes theme path "/tmp/icons"
  // and icon name "app".
  std::string icon_name = options.icon_file.stem().string();
  impl->indicator = lib->create(options.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
  if (!impl->indicator) return std::unexpected(std::string("the tray item could not be made"));
  lib->set_icon_theme_path(impl->indicator, options.icon_file.parent_path().c_str());
  lib->set_icon_full(impl->indicator, icon_name.c_str(), options.title.c_str());
  lib->set_title(impl->indicator, options.title.c_str());
  impl->menu = build_menu(*impl, options.menu);
  lib->set_menu(impl->indicator, GTK_MENU(impl->menu));
  auto tray = std::make_unique<Tray>(std::move(impl));
  // Done after the menu is set, so the item does not become active without one.
  tray->set_visible(options.visible);
  return tray;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->indicator) {
    // Made passive before our reference is dropped, so the icon is withdrawn even if something
    // else still holds the object.
    impl_->lib.set_status(impl_->indicator, kStatusPassive);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu) {
    // Destroying breaks the references GTK holds and removes the items; the unref then releases
    // the one taken in build_menu.
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
}

void Tray::set_visible(bool visible) {
  impl_->visible = visible;
  impl_->lib.set_status(impl_->indicator, visible ? kStatusActive : kStatusPassive);
}

bool Tray::visible() const {
  return impl_->visible;
}

std::expected<void, std::string> write_png(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> rgba, int width,
                                           int height) {
  // Signs are checked before the casts, which would turn a negative side into a huge size. A 2 x 3
  // image needs exactly 24 bytes.
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return std::unexpected(std::string("the image is not width x height RGBA pixels"));
  }
  if (g_mkdir_with_parents(path.parent_path().c_str(), 0700) != 0) {
    return std::unexpected("could not create " + path.parent_path().string());
  }
  // The pixbuf borrows the caller's pixels without copying, so it must be released before this
  // function returns. Rows are packed: the stride is four bytes times the width.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                               height, width * 4, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // The file is written only after encoding succeeded, so `error` is set by one of the two calls
  // at most.
  bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr) &&
               g_file_set_contents(path.c_str(), buffer, static_cast<gssize>(size), &error);
  // Both are released on success and failure alike; g_free accepts the null buffer left by a
  // failed encoding.
  g_object_unref(pixbuf);
  g_free(buffer);
  if (saved) return {};
  std::string why = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return std::unexpected("could not write " + path.string() + ": " + why);
}

}  // namespace quorvel::platform::tray
