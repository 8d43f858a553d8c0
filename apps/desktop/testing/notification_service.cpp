/*
 * Serves the desktop notification interface from a private GLib main context and thread, so a test
 * can inspect what real D-Bus calls delivered. start() launches the thread and blocks until
 * set_up() on it reports whether the name was won; on success the loop then runs and passes calls
 * to on_call(). Notify calls are stored under the mutex and signalled through the condition
 * variable, which received() and wait_for() use from the test's side. The destructor quits the
 * loop and joins the thread before it releases the GLib objects.
 */
#include "notification_service.hpp"

#include <gio/gio.h>

#include <future>
#include <utility>

namespace quorvel::testing {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// GDBus checks incoming calls against this description, so its signatures must agree with the
// format strings below: the inputs of Notify spell susssasa{sv}i, its output u.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
  </interface>
</node>)XML";

}  // namespace

struct NotificationService::Impl {
  NotificationServiceOptions options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedNotification> received;
  std::uint32_t next_id = 1;

  void on_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::string name(method);
    if (name == "GetCapabilities") {
      GVariantBuilder words;
      g_variant_builder_init(&words, G_VARIANT_TYPE("as"));
      for (const auto& w : options.capabilities) g_variant_builder_add(&words, "s", w.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &words));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "stand-in", "quorvel tests", "1", "1.2"));
    } else if (name == "CloseNotification") {
      // A null value sends an empty reply. Closing leaves the stored notifications untouched,
      // whatever the id.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
      notify(parameters, invocation);
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
  }

  void notify(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 expire = 0;
    g_autoptr(GVariantIter) actions = nullptr;
    g_autoptr(GVariantIter) hints = nullptr;
    // "&s" borrows the strings from parameters; push_back() below makes the copies that outlive
    // the call. The two iterators are allocated here and freed by g_autoptr. A non-zero replaces
    // changes nothing: the call still gets a fresh id and its own entry.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &expire);
    // Sleeps on the loop's thread, so later calls queue behind this one. The mutex is not held
    // yet, so received() does not block, and the notification shows up only after the delay.
    if (options.delay.count() > 0) std::this_thread::sleep_for(options.delay);
    std::uint32_t id = 0;
    {
      std::lock_guard lock(mutex);
      id = next_id++;
      received.push_back({id, app, summary, body});
    }
    // Signalled before the reply, so a waiter may see the notification while its sender still
    // waits. A refused call has been stored and has used up an id by this point.
    changed.notify_all();
    if (options.refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "the stand-in refuses");
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<Impl*>(self)->on_call(method, parameters, invocation);
  }

  // On the service's thread: connects, registers the object and takes the name.
  bool set_up() {
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* address =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return false;
    // A connection of its own rather than the process-wide shared one, so the destructor can close
    // it, which also makes the bus release the name.
    bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) return false;
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return false;
    static const GDBusInterfaceVTable vtable = {&Impl::method_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that finds the name owned finds the
    // object too. Calls arrive in the thread-default context, which is why the thread in start()
    // pushes its context before set_up().
    if (g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, this, nullptr,
                                          &error) == 0)
      return false;
    // DO_NOT_QUEUE: the name is ours now or not at all.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    return result == 1;
  }
};

NotificationService::NotificationService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<NotificationService> NotificationService::start(
    NotificationServiceOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  std::promise<bool> ready;
  auto started = ready.get_future();
  // Moving impl into the service below hands over ownership without relocating the Impl, so this
  // pointer stays valid for the thread.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, &ready] {
    g_main_context_push_thread_default(raw->context);
    bool ok = raw->set_up();
    ready.set_value(ok);
    if (ok) g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  bool ok = started.get();
  std::unique_ptr<NotificationService> service(new NotificationService(std::move(impl)));
  if (!ok) return nullptr;  // the destructor joins the thread and lets go of the rest
  return service;
}

NotificationService::~NotificationService() {
  if (!impl_) return;
  // Quit from inside the loop, so a quit cannot come before the loop runs.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  // After a failed set_up() the loop never runs and this source is never dispatched; it is dropped
  // with the context, and the join succeeds because the thread ends by itself.
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->bus) {
    g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
    g_object_unref(impl_->bus);
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::vector<ReceivedNotification> NotificationService::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

bool NotificationService::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before waiting, so a count already reached returns at once. Entries
  // are never removed, so the count covers everything since start().
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->received.size() >= count; });
}

}  // namespace quorvel::testing
