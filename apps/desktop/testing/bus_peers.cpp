/*
 * Puts fake desktop services on the session bus and plays the client towards real or fake ones, so
 * a test can watch tray and file manager traffic without a desktop. BusPeer does the shared
 * serving: its thread connects, exports one object, claims the name, reports success to the
 * waiting start() and then runs a main loop that answers calls. The handlers given to it are
 * lambdas that hold a State through a shared_ptr and write into its locked Record, which the
 * test's threads read back. The client functions at the end use the process's shared session
 * connection instead, so their calls travel through the bus even when the service lives in this
 * process.
 */
#include "bus_peers.hpp"

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace quorvel::testing {

// One exported object under one owned name, served by a main loop on a thread of its own.
class BusPeer {
 public:
  // Answers a method call with its reply (a tuple), or nullptr for an error.
  using Method =
      std::function<GVariant*(const std::string& sender, const std::string& method, GVariant*)>;
  using Property = std::function<GVariant*(const std::string& name)>;

  // Blocks until the new thread knows whether the object is exported and the name owned, so a
  // returned peer can be called at once. Handlers run on that thread, not on the caller's.
  static std::unique_ptr<BusPeer> start(std::string name, std::string path, std::string xml,
                                        Method method, Property property) {
    auto peer = std::unique_ptr<BusPeer>(new BusPeer);
    peer->name_ = std::move(name);
    peer->path_ = std::move(path);
    peer->method_ = std::move(method);
    peer->property_ = std::move(property);
    std::promise<bool> ready;
    auto started = ready.get_future();
    // The raw pointer stays valid because the peer is on the heap and its destructor joins this
    // thread before freeing anything. `ready` can be captured by reference since start() waits on
    // its future.
    peer->thread_ = std::thread([p = peer.get(), xml = std::move(xml), &ready] {
      // GDBus delivers calls to a registered object in the context that was the thread's default
      // at registration, so this must come before serve(); otherwise the loop below would never
      // see them.
      g_main_context_push_thread_default(p->context_);
      ready.set_value(p->serve(xml));
      g_main_loop_run(p->loop_);
      g_main_context_pop_thread_default(p->context_);
    });
    // The thread enters its loop after a failed serve() too, and dropping `peer` here runs the
    // destructor, which ends the loop and joins.
    if (!started.get()) return nullptr;
    return peer;
  }

  // Stops the thread first, then releases what it was using. Closing the connection also makes the
  // bus give up the name, so a later peer can claim it.
  ~BusPeer() {
    GMainLoop* loop = loop_;
    // The quit is queued as a source on the peer's context rather than called from here: a
    // g_main_loop_quit() that came before g_main_loop_run() had begun would be lost and the join
    // would hang, while a queued source waits for the loop.
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
    if (thread_.joinable()) thread_.join();
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (info_) g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Broadcasts from the exported object's path, with no single destination. A floating `params` is
  // taken over by the call, and a failed send goes unreported.
  void emit(const char* interface, const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface, signal, params,
                                  nullptr);
  }

 private:
  BusPeer() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

  // Runs on the peer's thread. False at any step leaves the fields as far as they were filled, and
  // the destructor releases just those.
  bool serve(const std::string& xml) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      // A private connection, unlike the shared one from g_bus_get_sync(): it gets a unique name
      // of its own, and the destructor can close it without cutting off other users of the session
      // bus in this process.
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    // A missing address, a failed connection and bad XML all end up as a null `info_`, so one
    // check covers the three.
    info_ = connection_ ? g_dbus_node_info_new_for_xml(xml.c_str(), &error) : nullptr;
    if (!info_) {
      g_clear_error(&error);
      return false;
    }
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    // Exported before the name is requested, so a client that sees the name appear finds the
    // object already there. Just the first interface of the XML is served.
    if (g_dbus_connection_register_object(connection_, path_.c_str(), info_->interfaces[0], &vtable,
                                          this, nullptr, &error) == 0) {
      g_clear_error(&error);
      return false;
    }
    // Do not queue: a second owner of the name would mean another stand-in or a real service.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // In the D-Bus protocol, reply code 1 means this connection is now the primary owner; any
    // other answer counts as failure here.
    return result == 1;
  }

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* peer = static_cast<BusPeer*>(data);
    // The handler returns a floating tuple, which the reply call below takes over. A null result
    // still has to be answered, or the caller would wait for its timeout.
    GVariant* reply = peer->method_(sender ? sender : "", method, params);
    if (reply) {
      g_dbus_method_invocation_return_value(invocation, reply);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "not served by the stand-in");
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
    auto* peer = static_cast<BusPeer*>(data);
    // `property_` may be empty, as it is for the file manager, which declares no properties. GDBus
    // expects `error` to be set whenever null is returned.
    GVariant* value = peer->property_ ? peer->property_(name) : nullptr;
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
    return value;
  }

  std::string name_;
  std::string path_;
  Method method_;
  Property property_;
  GMainContext* context_;
  GMainLoop* loop_;
  // Written by the peer's thread before it fulfils the promise in start(), and not changed until
  // the destructor has joined that thread, so other threads read it without a lock.
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
};

namespace {

// GDBus checks incoming calls against this description and rejects unknown methods and wrong
// argument types itself, so the handler can unpack its parameters without checking them.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// The three methods share one signature, which lets the handler unpack them with a single format
// string.
constexpr const char* kFileManagerXml = R"XML(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
    <method name="ShowItems">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
    <method name="ShowItemProperties">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>)XML";

// Recorded texts behind a lock, with a wait for the first one.
struct Record {
  mutable std::mutex mutex;
  std::vector<std::string> texts;

  void add(std::string text) {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
  }
  // Hands out a snapshot, so callers can iterate while the peer's thread goes on adding.
  std::vector<std::string> copy() const {
    std::lock_guard lock(mutex);
    return texts;
  }
  // Polls every 25 ms and looks before it checks the clock, so a text recorded earlier is returned
  // at once, even with a zero timeout. With 60 ms it looks at about 0, 25, 50 and 75 ms and then
  // gives up, slightly past the limit.
  std::optional<std::string> wait_first(std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto all = copy(); !all.empty()) return all.front();
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
};

// Returns a new reference to the shared connection, or null on failure; the caller must unref it.
GDBusConnection* session() {
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// Splits "bus-name/object/path".
std::pair<std::string, std::string> split_item(const std::string& item) {
  auto slash = item.find('/');
  if (slash == std::string::npos) return {item, "/StatusNotifierItem"};
  return {item.substr(0, slash), item.substr(slash)};
}

// Yields an empty string when the dictionary is null, the key is missing or its value is not a
// string. "&s" borrows the text from `dict`, so it is copied on return, before the caller releases
// the dictionary.
std::string string_of(GVariant* dict, const char* key) {
  const gchar* text = nullptr;
  if (dict && g_variant_lookup(dict, key, "&s", &text) && text) return text;
  return {};
}

}  // namespace

struct TrayWatcherStandIn::State {
  Record items;
  // Null until start() has its peer, though the handler may run before that; such an early item is
  // recorded without a signal. A plain pointer, because the peer's handlers already own this State
  // and an owning one would form a cycle.
  std::atomic<BusPeer*> peer{nullptr};
};

TrayWatcherStandIn::TrayWatcherStandIn(std::shared_ptr<State> state, std::unique_ptr<BusPeer> peer)
    : state_(std::move(state)), peer_(std::move(peer)) {}
// Defined here, where BusPeer is complete, because the unique_ptr member needs that to delete it.
TrayWatcherStandIn::~TrayWatcherStandIn() = default;

std::unique_ptr<TrayWatcherStandIn> TrayWatcherStandIn::start() {
  auto state = std::make_shared<State>();
  auto method = [state](const std::string& sender, const std::string& name,
                        GVariant* params) -> GVariant* {
    // Accepted without being noted, since the property below reports a host as present in any
    // case.
    if (name == "RegisterStatusNotifierHost") return g_variant_new("()");
    if (name != "RegisterStatusNotifierItem") return nullptr;
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    std::string text = service ? service : "";
    // An item names itself by its object path (on the caller's connection) or by a bus name.
    std::string item = text.starts_with("/") ? sender + text : text + "/StatusNotifierItem";
    // Recorded before the signal goes out, so whoever reacts to it finds the item in the list. For
    // sender ":1.7", the text "/org/x/Item" is stored as ":1.7/org/x/Item", and "org.x.App" as
    // "org.x.App/StatusNotifierItem". Repeated registrations are kept as separate entries.
    state->items.add(item);
    if (BusPeer* peer = state->peer.load()) {
      peer->emit("org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                 g_variant_new("(s)", item.c_str()));
    }
    return g_variant_new("()");
  };
  auto property = [state](const std::string& name) -> GVariant* {
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    if (name == "RegisteredStatusNotifierItems") {
      GVariantBuilder items;
      // The explicit type lets an empty list still be built as a valid "as" value.
      g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
      for (const auto& item : state->items.copy()) {
        g_variant_builder_add(&items, "s", item.c_str());
      }
      return g_variant_builder_end(&items);
    }
    return nullptr;
  };
  auto peer = BusPeer::start("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
                             method, property);
  if (!peer) return nullptr;
  state->peer.store(peer.get());
  return std::unique_ptr<TrayWatcherStandIn>(new TrayWatcherStandIn(state, std::move(peer)));
}

std::vector<std::string> TrayWatcherStandIn::items() const {
  return state_->items.copy();
}

std::optional<std::string> TrayWatcherStandIn::wait_item(std::chrono::milliseconds timeout) const {
  return state_->items.wait_first(timeout);
}

struct FileManagerStandIn::State {
  Record shown;
};

FileManagerStandIn::FileManagerStandIn(std::shared_ptr<State> state, std::unique_ptr<BusPeer> peer)
    : state_(std::move(state)), peer_(std::move(peer)) {}
FileManagerStandIn::~FileManagerStandIn() = default;

std::unique_ptr<FileManagerStandIn> FileManagerStandIn::start() {
  auto state = std::make_shared<State>();
  auto method = [state](const std::string&, const std::string& name,
                        GVariant* params) -> GVariant* {
    if (name != "ShowItems" && name != "ShowFolders" && name != "ShowItemProperties") {
      return nullptr;
    }
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) {
      // The other two methods are answered like this one but leave no trace, so they do not
      // satisfy wait_shown(). `uri` is borrowed from the message and copied by add().
      if (name == "ShowItems") state->shown.add(uri);
    }
    g_variant_iter_free(uris);
    return g_variant_new("()");
  };
  auto peer = BusPeer::start("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             kFileManagerXml, method, nullptr);
  if (!peer) return nullptr;
  return std::unique_ptr<FileManagerStandIn>(new FileManagerStandIn(state, std::move(peer)));
}

std::vector<std::string> FileManagerStandIn::shown() const {
  return state_->shown.copy();
}

// Also true at once for a URI recorded before this call; it does not wait for a new one.
bool FileManagerStandIn::wait_shown(std::chrono::milliseconds timeout) const {
  return state_->shown.wait_first(timeout).has_value();
}

// Its calls block for up to 5 seconds apiece, so the item must be served by another thread or
// process: one that depends on the calling thread's main loop could not answer. A missing menu or
// a failed layout call still gives a view, with `menu` empty.
std::optional<TrayItemView> read_tray_item(const std::string& item) {
  GDBusConnection* bus = session();
  if (!bus) return std::nullopt;
  auto [name, path] = split_item(item);
  GVariant* all = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!all) {
    g_object_unref(bus);
    return std::nullopt;
  }
  GVariant* props = g_variant_get_child_value(all, 0);
  TrayItemView view;
  view.id = string_of(props, "Id");
  view.title = string_of(props, "Title");
  view.status = string_of(props, "Status");
  view.icon_name = string_of(props, "IconName");
  view.icon_theme_path = string_of(props, "IconThemePath");
  const gchar* menu_path = nullptr;
  // Copied into a string because the borrowed path dies with `props` just below.
  std::string menu =
      g_variant_lookup(props, "Menu", "&o", &menu_path) && menu_path ? menu_path : "";
  g_variant_unref(props);
  g_variant_unref(all);

  // Asks for the tree under the root entry 0, with depth -1 for all levels and an empty name list
  // for all properties.
  GVariant* layout =
      menu.empty()
          ? nullptr
          : g_dbus_connection_call_sync(
                bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (layout) {
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    // A layout node is (id, properties, children), so index 2 is the child list. Its elements are
    // variants that wrap nodes of the same shape, hence the extra unboxing in the loop.
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      TrayMenuEntry entry;
      GVariant* entry_props = nullptr;
      // The null skips the entry's own children, which keeps the result to the top level.
      g_variant_get(child, "(i@a{sv}av)", &entry.id, &entry_props, nullptr);
      entry.label = string_of(entry_props, "label");
      entry.separator = string_of(entry_props, "type") == "separator";
      // "b" writes a gboolean, which is wider than bool, so the value cannot be read straight into
      // the entry. dbusmenu omits properties that have their default value, and an absent one
      // leaves the entry's own default of true.
      gboolean flag = TRUE;
      if (g_variant_lookup(entry_props, "enabled", "b", &flag)) entry.enabled = flag;
      if (g_variant_lookup(entry_props, "visible", "b", &flag)) entry.visible = flag;
      view.menu.push_back(entry);
      g_variant_unref(entry_props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
  }
  g_object_unref(bus);
  return view;
}

// Looks up the item's menu path first, since the event goes to the menu object and not to the
// item. True means the menu answered the event without an error, not that the entry had an effect.
bool click_tray_menu_entry(const std::string& item, int entry_id) {
  GDBusConnection* bus = session();
  if (!bus) return false;
  auto [name, path] = split_item(item);
  GVariant* menu = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  bool sent = false;
  if (menu) {
    GVariant* boxed = nullptr;
    g_variant_get(menu, "(v)", &boxed);
    // g_variant_get_string() accepts object paths as well as strings; the copy outlives the two
    // releases that follow.
    std::string menu_path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      g_variant_unref(reply);
      sent = true;
    }
  }
  g_object_unref(bus);
  return sent;
}

bool activate_app_action(const std::string& bus_name, const std::string& action) {
  GDBusConnection* bus = session();
  if (!bus) return false;
  // Follows GApplication's rule for deriving its object path from its identifier:
  // "org.example.my-app" becomes "/org/example/my_app".
  std::string path = "/" + bus_name;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  // The two empty arrays mean no parameter for the action and no platform data. The result tells
  // whether the call was answered without an error, not what the action did.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), path.c_str(), "org.gtk.Actions", "Activate",
      g_variant_new("(s@av@a{sv})", action.c_str(),
                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace quorvel::testing
