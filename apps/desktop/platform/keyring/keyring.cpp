#include "keyring/keyring.hpp"

#include <fmt/format.h>
// The path calls read an item without making a proxy object for it (its own bus match rules,
// name-owner look-up and property read), which is most of a read's bus traffic.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <utility>
#include <vector>

namespace quorvel::platform::keyring {

namespace {

// The kind of a keychain failure. Remote errors that libsecret knows come in
// its own domain; other D-Bus errors in GDBus's; transport failures in GIO's.
Failure kind_of(const GError* error) {
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return Failure::no_entry;
      case SECRET_ERROR_IS_LOCKED:
        return Failure::no_storage_access;
      case SECRET_ERROR_PROTOCOL:
        return Failure::platform_failure;
      case SECRET_ERROR_INVALID_FILE_FORMAT:
        return Failure::bad_format;
      default:
        return Failure::other;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
        return Failure::no_storage_access;
      case G_DBUS_ERROR_INVALID_ARGS:
      case G_DBUS_ERROR_INVALID_SIGNATURE:
        return Failure::invalid;
      case G_DBUS_ERROR_LIMITS_EXCEEDED:
        return Failure::too_long;
      case G_DBUS_ERROR_NOT_SUPPORTED:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
        return Failure::other;
      default:
        return Failure::platform_failure;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_PERMISSION_DENIED:
      case G_IO_ERROR_TIMED_OUT:
        return Failure::no_storage_access;
      case G_IO_ERROR_MESSAGE_TOO_LARGE:
        return Failure::too_long;
      case G_IO_ERROR_NOT_SUPPORTED:
        return Failure::other;
      default:
        return Failure::platform_failure;
    }
  }
  return Failure::other;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
};

// The items found by a search, released together.
struct ItemList {
  GList* items = nullptr;
  explicit ItemList(GList* list) : items(list) {}
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  guint size() const { return g_list_length(items); }
  SecretItem* first() const { return SECRET_ITEM(items->data); }
};

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& name)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(name.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// A NULL-terminated array of D-Bus object paths, released with it.
struct Paths {
  gchar** paths = nullptr;
  Paths() = default;
  Paths(const Paths&) = delete;
  Paths& operator=(const Paths&) = delete;
  ~Paths() { g_strfreev(paths); }
  guint size() const { return paths ? g_strv_length(paths) : 0; }
};

}  // namespace

struct Keyring::Connection {
  SecretService* service = nullptr;
  ~Connection() {
    if (service) g_object_unref(service);
  }

  // Every item whose attributes are exactly this entry's, unlocked.
  std::expected<ItemList, Failure> find(const std::string& svc, const std::string& name) const {
    Attributes attrs(svc, name);
    ErrorHolder err;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    GList* items =
        secret_service_search_sync(service, nullptr, attrs.table, flags, nullptr, err.out());
    if (err.error) {
      g_list_free_full(items, g_object_unref);
      return std::unexpected(kind_of(err.error));
    }
    return ItemList{items};
  }

  // The object path of the one item whose attributes are exactly this entry's, unlocked; none
  // when there is no such item.
  std::expected<std::optional<std::string>, Failure> find_path(const std::string& svc,
                                                               const std::string& name) const {
    Attributes attrs(svc, name);
    Paths unlocked;
    Paths locked;
    ErrorHolder err;
    secret_service_search_for_dbus_paths_sync(service, nullptr, attrs.table, nullptr,
                                              &unlocked.paths, &locked.paths, err.out());
    if (err.error) return std::unexpected(kind_of(err.error));
    const guint found = unlocked.size() + locked.size();
    if (found == 0) return std::nullopt;
    if (found > 1) return std::unexpected(Failure::ambiguous);
    if (unlocked.size() == 1) return std::string(unlocked.paths[0]);

    Paths now_unlocked;
    const gchar* to_unlock[] = {locked.paths[0], nullptr};
    secret_service_unlock_dbus_paths_sync(service, to_unlock, nullptr, &now_unlocked.paths,
                                          err.out());
    if (err.error) return std::unexpected(kind_of(err.error));
    // Unlocking was refused or dismissed.
    if (now_unlocked.size() == 0) return std::unexpected(Failure::no_storage_access);
    return std::string(locked.paths[0]);
  }
};

Keyring::Keyring(std::string service) : service_(std::move(service)) {}
Keyring::~Keyring() = default;

std::expected<Keyring::Connection*, Failure> Keyring::connection() {
  std::call_once(once_, [this] {
    ErrorHolder err;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
    if (service && !err.error) {
      connection_ = std::make_unique<Connection>();
      connection_->service = service;
      return;
    }
    if (service) g_object_unref(service);
    // Nobody on the bus answers for the Secret Service: this system has no keychain for us.
    // Anything else kept us from reaching the one it has.
    bool absent = err.error && err.error->domain == G_DBUS_ERROR &&
                  (err.error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                   err.error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    connect_failure_ = absent ? Failure::no_default_store : Failure::no_storage_access;
  });
  if (connect_failure_) return std::unexpected(*connect_failure_);
  return connection_.get();
}

std::expected<std::optional<std::string>, Failure> Keyring::get(std::string_view name) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto path = (*conn)->find_path(service_, std::string(name));
  if (!path) return std::unexpected(path.error());
  if (!*path) return std::nullopt;

  ErrorHolder err;
  SecretValue* value = secret_service_get_secret_for_dbus_path_sync(
      (*conn)->service, (*path)->c_str(), nullptr, err.out());
  if (err.error) {
    if (value) secret_value_unref(value);
    return std::unexpected(kind_of(err.error));
  }
  // An item without its secret stayed locked.
  if (!value) return std::unexpected(Failure::no_storage_access);
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::optional<std::string> text;
  bool is_text = length == 0 || g_utf8_validate(data, static_cast<gssize>(length), nullptr);
  if (is_text && length > 0) text.emplace(data, length);
  secret_value_unref(value);
  if (!is_text) return std::unexpected(Failure::bad_encoding);
  return text;
}

std::expected<void, Failure> Keyring::set(std::string_view name, std::string_view text) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  const std::string entry(name);
  auto items = (*conn)->find(service_, entry);
  if (!items) return std::unexpected(items.error());
  if (items->size() > 1) return std::unexpected(Failure::ambiguous);

  SecretValue* value =
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  ErrorHolder err;
  if (items->size() == 1) {
    secret_item_set_secret_sync(items->first(), value, nullptr, err.out());
  } else {
    Attributes attrs(service_, entry);
    const std::string label = fmt::format("{} {}", service_, entry);
    secret_service_store_sync((*conn)->service, nullptr, attrs.table, SECRET_COLLECTION_DEFAULT,
                              label.c_str(), value, nullptr, err.out());
  }
  secret_value_unref(value);
  if (err.error) return std::unexpected(kind_of(err.error));
  return {};
}

std::expected<void, Failure> Keyring::remove(std::string_view name) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto items = (*conn)->find(service_, std::string(name));
  if (!items) return std::unexpected(items.error());
  if (items->size() == 0) return {};
  if (items->size() > 1) return std::unexpected(Failure::ambiguous);
  ErrorHolder err;
  secret_item_delete_sync(items->first(), nullptr, err.out());
  if (err.error) {
    // Someone else deleted it first: it is gone either way.
    if (err.error->domain == SECRET_ERROR && err.error->code == SECRET_ERROR_NO_SUCH_OBJECT)
      return {};
    return std::unexpected(kind_of(err.error));
  }
  return {};
}

}  // namespace quorvel::platform::keyring
