/*
 * Asks the file manager over the session bus to show a file, and opens the containing folder when
 * there is no bus, no file URI or the call fails. reveal_file starts the call without waiting for
 * its reply; on_shown receives the outcome later, along with the folder URI it needs for the
 * fallback.
 */
#include "reveal/reveal.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace quorvel::platform::reveal {
namespace {

// Both the bus call and the launcher take URIs, not paths. GFile makes a relative path absolute
// and does the escaping, so a space in a name becomes %20.
std::string uri_of(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

void open_folder(const std::string& folder_uri) {
  if (folder_uri.empty()) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(folder_uri.c_str(), nullptr, &error)) {
    g_clear_error(&error);
  }
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the string allocated in reveal_file, so it is freed on the success path as well as
  // after the fallback.
  std::unique_ptr<std::string> folder_uri(static_cast<std::string*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  g_clear_error(&error);
  open_folder(*folder_uri);
}

}  // namespace

void reveal_file(const std::filesystem::path& file) {
  std::string file_uri = uri_of(file);
  std::string folder_uri = uri_of(file.parent_path());
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus || file_uri.empty()) {
    g_clear_error(&error);
    // The bus may be connected even here, when only the file URI came out empty.
    if (bus) g_object_unref(bus);
    open_folder(folder_uri);
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri.c_str());
  // The heap copy of the folder URI belongs to on_shown from here on. The callback needs the main
  // context to be running; -1 leaves the time-out to GDBus.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_shown, new std::string(std::move(folder_uri)));
  // The pending call holds its own reference to the connection, so this one can go before the
  // reply arrives.
  g_object_unref(bus);
}

}  // namespace quorvel::platform::reveal
