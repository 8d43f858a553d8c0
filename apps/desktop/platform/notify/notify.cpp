/*
 * Shows a desktop notification through blocking GIO calls on the session bus. show_notification
 * asks the service for its capabilities, lets the answer decide whether the body is escaped, then
 * makes the Notify call and returns the id from its reply. The texts it sends go through bus_text
 * first, and GLib errors come back to the caller as strings. Nothing is kept between calls, so the
 * capabilities are asked for anew each time.
 */
#include "notify/notify.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <optional>

#include "text/utf8.hpp"

namespace quorvel::platform::notify {
namespace {

// GVariant texts must be UTF-8 without zero bytes.
std::string bus_text(std::string_view text) {
  // Zero is valid UTF-8, so the repair alone need not remove it, and the c_str() calls below would
  // end the text there. Replacing it with a space, also one ASCII byte, keeps the text valid.
  std::string out = text::utf8_lossy(text);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

std::string error_text(const GError* error) {
  return error && error->message ? error->message : "unknown error";
}

// Clamps before narrowing to int and keeps the result positive, since GDBus reads -1 as its own
// default time-out. A limit of 0 becomes 1 ms; one hour (3600000) becomes 600000, ten minutes.
int timeout_ms(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::int64_t>(limit.count(), 1, 600000));
}

// The service's capabilities, or none when it cannot say.
std::optional<std::vector<std::string>> capabilities(GDBusConnection* bus, int timeout) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, kService.data(), kObjectPath.data(), kService.data(), "GetCapabilities", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &error);
  if (!reply) return std::nullopt;
  std::vector<std::string> out;
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  // "&s" lends a pointer into `reply`, so each word is copied before the reply is freed on return.
  const gchar* word = nullptr;
  while (g_variant_iter_next(iter, "&s", &word)) out.emplace_back(word);
  return out;
}

}  // namespace

// Goes over the input once, so the ampersand of an entity just written is not escaped again: "a&b"
// grows from 3 to 7 bytes. Working on bytes is fine for UTF-8, whose multi-byte sequences contain
// no ASCII values.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool reads_body_markup(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "body-markup") != capabilities.end();
}

std::expected<std::uint32_t, std::string> show_notification(const Notification& notification,
                                                            std::chrono::milliseconds limit) {
  // Applies to each service call separately: with the default of 10000 ms the two can take 20
  // seconds together, besides connecting to the bus.
  const int timeout = timeout_ms(limit);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected("no session bus: " + error_text(error));

  // A service that cannot say how it reads the body is treated as one that reads markup:
  // an entity shown as written is better than a name read as markup.
  auto caps = capabilities(bus, timeout);
  std::string body = bus_text(notification.body);
  if (!caps || reads_body_markup(*caps)) body = escape_markup(body);
  const std::string app_name = bus_text(notification.app_name);
  const std::string summary = bus_text(notification.summary);

  // g_variant_new below consumes both builders, so neither is cleared here. Left empty, they still
  // have to match the "as" and "a{sv}" parts of the signature.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", summary.c_str(),
                                 body.c_str(), &actions, &hints, -1);
  // The call takes over the floating `args`, so it is not freed here. `error` is still null
  // because the bus lookup succeeded, as GLib requires before it is passed again.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, kService.data(), kObjectPath.data(), kService.data(), "Notify", args,
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &error);
  if (!reply) return std::unexpected("the notification service refused: " + error_text(error));
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  return id;
}

}  // namespace quorvel::platform::notify
