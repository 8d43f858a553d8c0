#include "keyring/keyring.hpp"

#include <fmt/format.h>
// The path calls read an item without making a proxy object for it (its own bus match rules,
// name-owner look-up and property read), which is most of a read's bus traffic.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <map>
#include <mutex>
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

  // The search for an entry's items and, when `guess` names an item, that item's secret, both
  // asked for at once: when the guess is the item the search finds, a read costs the bus one
  // exchange instead of two.
  struct SearchAndSecret {
    Paths unlocked;
    Paths locked;
    ErrorHolder search_error;
    SecretValue* value = nullptr;  // the guessed item's secret, when the service gave it
    int pending = 0;
    SearchAndSecret() = default;
    SearchAndSecret(const SearchAndSecret&) = delete;
    SearchAndSecret& operator=(const SearchAndSecret&) = delete;
    ~SearchAndSecret() {
      if (value) secret_value_unref(value);
    }
  };

  void search(const Attributes& attrs, const char* guess, SearchAndSecret& out) const {
    // The replies are dispatched to a context of this call's own, run here until both came.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    out.pending = guess ? 2 : 1;
    secret_service_search_for_dbus_paths(
        service, nullptr, attrs.table, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<SearchAndSecret*>(data);
          secret_service_search_for_dbus_paths_finish(SECRET_SERVICE(source), result,
                                                      &o->unlocked.paths, &o->locked.paths,
                                                      o->search_error.out());
          --o->pending;
        },
        &out);
    if (guess) {
      secret_service_get_secret_for_dbus_path(
          service, guess, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<SearchAndSecret*>(data);
            // A guess that failed (the item went away or is locked) only costs a second
            // exchange.
            ErrorHolder ignored;
            o->value = secret_service_get_secret_for_dbus_path_finish(SECRET_SERVICE(source),
                                                                      result, ignored.out());
            --o->pending;
          },
          &out);
    }
    while (out.pending > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // The object path of the one item a search found, unlocked; none when it found none.
  std::expected<std::optional<std::string>, Failure> one_path(const SearchAndSecret& found) const {
    const guint count = found.unlocked.size() + found.locked.size();
    if (count == 0) return std::nullopt;
    if (count > 1) return std::unexpected(Failure::ambiguous);
    if (found.unlocked.size() == 1) return std::string(found.unlocked.paths[0]);

    Paths now_unlocked;
    ErrorHolder err;
    const gchar* to_unlock[] = {found.locked.paths[0], nullptr};
    secret_service_unlock_dbus_paths_sync(service, to_unlock, nullptr, &now_unlocked.paths,
                                          err.out());
    if (err.error) return std::unexpected(kind_of(err.error));
    // Unlocking was refused or dismissed.
    if (now_unlocked.size() == 0) return std::unexpected(Failure::no_storage_access);
    return std::string(found.locked.paths[0]);
  }

  // The item each entry was last read from: the guess of the next read.
  std::optional<std::string> last_path(const std::string& name) const {
    std::lock_guard lock(paths_mutex);
    auto it = paths.find(name);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
  void note_path(const std::string& name, std::optional<std::string> path) const {
    std::lock_guard lock(paths_mutex);
    if (path) {
      paths.insert_or_assign(name, std::move(*path));
    } else {
      paths.erase(name);
    }
  }

  mutable std::mutex paths_mutex;
  mutable std::map<std::string, std::string> paths;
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
  const Connection& c = **conn;
  const std::string entry(name);
  const Attributes attrs(service_, entry);
  const std::optional<std::string> guess = c.last_path(entry);
  Connection::SearchAndSecret found;
  c.search(attrs, guess ? guess->c_str() : nullptr, found);
  if (found.search_error.error) return std::unexpected(kind_of(found.search_error.error));
  auto path = c.one_path(found);
  c.note_path(entry, path ? *path : std::nullopt);
  if (!path) return std::unexpected(path.error());
  if (!*path) return std::nullopt;

  SecretValue* value = nullptr;
  if (guess && **path == *guess && found.value) {
    value = std::exchange(found.value, nullptr);
  } else {
    ErrorHolder err;
    value = secret_service_get_secret_for_dbus_path_sync(c.service, (*path)->c_str(), nullptr,
                                                         err.out());
    if (err.error) {
      if (value) secret_value_unref(value);
      return std::unexpected(kind_of(err.error));
    }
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
