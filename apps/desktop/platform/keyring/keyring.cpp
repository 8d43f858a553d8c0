#include "keyring/keyring.hpp"

#include <fmt/format.h>
// The path calls read an item without making a proxy object for it (its own bus match rules,
// name-owner look-up and property read), which is most of a read's bus traffic.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace quorvel::platform::keyring {

namespace {

namespace asio = boost::asio;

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

// The text of a secret, which it releases; none when it is empty.
std::expected<std::optional<std::string>, Failure> text_of(SecretValue* value) {
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::optional<std::string> text;
  bool is_text = length == 0 || g_utf8_validate(data, static_cast<gssize>(length), nullptr);
  if (is_text && length > 0) text.emplace(data, length);
  secret_value_unref(value);
  if (!is_text) return std::unexpected(Failure::bad_encoding);
  return text;
}

using Text = std::expected<std::optional<std::string>, Failure>;

}  // namespace

struct Keyring::Connection {
  SecretService* service = nullptr;
  // Where the replies of read()'s calls are dispatched; the fd its wake-ups are written to. Not
  // owned by a thread while Asio waits on that fd, so it must be woken all the same.
  GMainContext* replies = g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING);
  int replies_fd = -1;

  Connection() {
    // A context without sources polls its wake-up fd alone.
    g_main_context_acquire(replies);
    gint priority = 0;
    g_main_context_prepare(replies, &priority);
    GPollFD fds[4];
    gint timeout = 0;
    const gint count = g_main_context_query(replies, priority, &timeout, fds, 4);
    if (count >= 1) replies_fd = fds[0].fd;
    g_main_context_check(replies, priority, fds, std::min(count, 4));
    g_main_context_release(replies);
  }
  ~Connection() {
    if (service) g_object_unref(service);
    g_main_context_unref(replies);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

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
    std::move_only_function<void()> on_done;  // called when the last reply came
    SearchAndSecret() = default;
    SearchAndSecret(const SearchAndSecret&) = delete;
    SearchAndSecret& operator=(const SearchAndSecret&) = delete;
    ~SearchAndSecret() {
      if (value) secret_value_unref(value);
    }
  };

  static void one_reply_in(SearchAndSecret& out) {
    if (--out.pending == 0 && out.on_done) out.on_done();
  }

  // Sends the search and the guess's secret; the replies go to the thread-default context.
  void start_search(const Attributes& attrs, const char* guess, SearchAndSecret& out) const {
    out.pending = guess ? 2 : 1;
    secret_service_search_for_dbus_paths(
        service, nullptr, attrs.table, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<SearchAndSecret*>(data);
          secret_service_search_for_dbus_paths_finish(SECRET_SERVICE(source), result,
                                                      &o->unlocked.paths, &o->locked.paths,
                                                      o->search_error.out());
          one_reply_in(*o);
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
            one_reply_in(*o);
          },
          &out);
    }
  }

  void search(const Attributes& attrs, const char* guess, SearchAndSecret& out) const {
    // The replies are dispatched to a context of this call's own, run here until both came.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    start_search(attrs, guess, out);
    while (out.pending > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // read()'s calls in flight and the watch on `replies` while there are any. The replies are
  // dispatched on the runtime's io workers (a caller's executor may be one that runs no Asio
  // reactor, such as the window's thread); every use of `replies` holds `mutex`, so
  // one thread at a time owns that context. Shared with the watch's handlers, which may outlast
  // the connection.
  struct Pump {
    GMainContext* replies;
    std::mutex mutex;
    int out = 0;
    std::unique_ptr<asio::posix::stream_descriptor> wake;
    bool waiting = false;  // a wait on `wake` is queued
    // Runs the context now and then while calls are out: the bus's own timeouts of a call that
    // gets no reply are sources of that context, which only its iteration fires.
    std::unique_ptr<asio::steady_timer> backstop;

    explicit Pump(GMainContext* context) : replies(g_main_context_ref(context)) {}
    ~Pump() { g_main_context_unref(replies); }
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;
  };
  std::shared_ptr<Pump> pump = std::make_shared<Pump>(replies);

  static constexpr std::chrono::seconds kBackstop{5};

  // Sends read()'s calls from this thread; `found.on_done` is called with the last reply.
  void start_read(const Attributes& attrs, const std::string& guess, SearchAndSecret& found) const {
    Pump& p = *pump;
    std::lock_guard lock(p.mutex);
    found.on_done = [&p, done = std::move(found.on_done)]() mutable {
      --p.out;
      done();
    };
    g_main_context_push_thread_default(p.replies);
    start_search(attrs, guess.c_str(), found);
    g_main_context_pop_thread_default(p.replies);
    ++p.out;
    if (p.wake) return;
    p.wake = std::make_unique<asio::posix::stream_descriptor>(runtime_context(), ::dup(replies_fd));
    p.backstop = std::make_unique<asio::steady_timer>(runtime_context());
    watch_backstop(pump);
    watch_wake(pump);
  }

  // Both with the lock held.
  static void watch_wake(const std::shared_ptr<Pump>& p) {
    p->waiting = true;
    p->wake->async_wait(asio::posix::stream_descriptor::wait_read,
                        [p](const boost::system::error_code& ec) {
                          if (ec == asio::error::operation_aborted) return;
                          {
                            std::lock_guard lock(p->mutex);
                            p->waiting = false;
                          }
                          run_replies(p);
                        });
    // A wake-up written before the wait was queued is not seen by it.
    if (g_main_context_pending(p->replies))
      asio::post(p->wake->get_executor(), [p] { run_replies(p); });
  }
  static void watch_backstop(const std::shared_ptr<Pump>& p) {
    p->backstop->expires_after(kBackstop);
    p->backstop->async_wait([p](const boost::system::error_code& ec) {
      if (ec) return;
      run_replies(p);
      std::lock_guard lock(p->mutex);
      if (p->backstop) watch_backstop(p);
    });
  }

  // Dispatches the replies that came; ends the watch when no call is out.
  static void run_replies(const std::shared_ptr<Pump>& p) {
    std::lock_guard lock(p->mutex);
    if (!p->wake) return;
    // As the thread's default, the calls' own completions inside libsecret run at once instead
    // of coming back through the context.
    g_main_context_push_thread_default(p->replies);
    while (g_main_context_iteration(p->replies, FALSE)) {
    }
    g_main_context_pop_thread_default(p->replies);
    if (p->out > 0) {
      if (!p->waiting) watch_wake(p);
      return;
    }
    // Their waits end as cancelled.
    p->wake.reset();
    p->waiting = false;
    p->backstop.reset();
  }

  // The entry's text when the search and the guessed secret alone tell it: the entry is gone or
  // ambiguous, or the guess is still its one unlocked item. Notes the item read.
  std::optional<Text> answer(const std::string& name, const std::optional<std::string>& guess,
                             SearchAndSecret& found) const {
    if (found.search_error.error) return std::unexpected(kind_of(found.search_error.error));
    const guint count = found.unlocked.size() + found.locked.size();
    if (count == 0 || count > 1) {
      note_path(name, std::nullopt);
      if (count == 0) return Text(std::optional<std::string>());
      return std::unexpected(Failure::ambiguous);
    }
    if (guess && found.unlocked.size() == 1 && *guess == found.unlocked.paths[0] && found.value)
      return text_of(std::exchange(found.value, nullptr));
    return std::nullopt;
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
      ready_.store(connection_.get(), std::memory_order_release);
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
  if (auto known = c.answer(entry, guess, found)) return std::move(*known);
  auto path = c.one_path(found);
  c.note_path(entry, path ? *path : std::nullopt);
  if (!path) return std::unexpected(path.error());
  if (!*path) return std::nullopt;

  ErrorHolder err;
  SecretValue* value =
      secret_service_get_secret_for_dbus_path_sync(c.service, (*path)->c_str(), nullptr, err.out());
  if (err.error) {
    if (value) secret_value_unref(value);
    return std::unexpected(kind_of(err.error));
  }
  // An item without its secret stayed locked.
  if (!value) return std::unexpected(Failure::no_storage_access);
  return text_of(value);
}

asio::awaitable<Text> Keyring::read(std::string name) {
  Connection* c = ready_.load(std::memory_order_acquire);
  std::optional<std::string> guess;
  if (c) guess = c->last_path(name);
  if (guess) {
    // The replies' handlers hold it by address: this frame goes on only after the last of
    // them (a call that gets no reply ends in the bus's timeout).
    Connection::SearchAndSecret found;
    const Attributes attrs(service_, name);
    auto start = [&](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      found.on_done = [handler = std::move(handler), work = asio::make_work_guard(ex)]() mutable {
        auto to = work.get_executor();
        asio::post(to, std::move(handler));
        work.reset();
      };
      c->start_read(attrs, *guess, found);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start,
                                                                          asio::use_awaitable);
    if (auto known = c->answer(name, guess, found)) co_return std::move(*known);
  }
  auto call = [this, &name] { return get(name); };
  co_return co_await blocking(std::move(call));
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
