/*
 * Runs windows that each hold one WebKit web view, and decides what their top frame may load.
 * make_window builds the widgets, connects signals with the Window::Impl as data, starts compiling
 * the content rules and begins the first load; later navigations and scripts queue until settle.
 * Policy decisions, response checks and load failures all consult `keeps` and report refusals
 * through on_refused. Messages from the page go to invoke_handler with an InvokeReply, whose
 * answer is posted to the main thread. Destroying the widget clears its pointers and the `alive`
 * token, by which late callbacks learn that the window is gone.
 */
#include "webshell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "webshell/app.hpp"
#include "webshell/internal.hpp"

namespace quorvel::webshell {

// WebKit reports a load stopped by a content rule as this policy error; it has no name in the
// public headers.
constexpr int kBlockedByContentRule = 104;

// `window` and `view` are plain pointers to widgets that GTK keeps; on_destroy nulls both, so code
// that touches them tests them first. Signal handlers receive this object's address, so it must
// not move or be freed while they are connected.
struct Window::Impl {
  App::Impl* app = nullptr;
  Window* self = nullptr;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GRef<WebKitUserContentManager> content;
  // Set by load-failed so that the finished event of a failed load is not reported.
  bool load_failed = false;
  // The top-frame content rules are in force: a refused top-frame load never starts.
  bool rules_active = false;
  // Set by settle in both outcomes, while rules_active tells them apart: a failed compile still
  // releases the waiting work.
  bool rules_settled = false;
  // Navigations and scripts asked for before the rules settled.
  std::vector<std::function<void()>> waiting;
  // The authorities of options.extra_ca_file; unset when there are none.
  GRef<GTlsDatabase> extra_trust;
  // Certificates this window allowed, by host: a load that fails again with one of them is not
  // started again.
  std::vector<std::pair<std::string, GRef<GTlsCertificate>>> allowed_certificates;
  // Outlives nothing: asynchronous callbacks check it before touching this window.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  // Runs `work` inside this call once the rules are settled, otherwise queues it; queued work
  // later runs in the order it was asked for. Work may therefore run after the window is gone and
  // has to check `alive` itself.
  void when_settled(std::function<void()> work) {
    if (rules_settled) {
      work();
    } else {
      waiting.push_back(std::move(work));
    }
  }
  void settle(bool active) {
    rules_active = active;
    rules_settled = true;
    // The flags are set first, so work that asks for more finds the rules settled and runs it at
    // once. The loop walks a local vector, which stays valid even if a step leads to this object
    // being freed.
    auto work = std::move(waiting);
    waiting.clear();
    for (auto& w : work) w();
  }
};

namespace {

bool is_http_url(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (g_ascii_tolower(url[i]) != p[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// WebKit gives null while the view has no address; that becomes an empty string.
std::string view_uri(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// Cancelled is told apart from real failures, as a load can be stopped simply because another
// replaced it. A block by a content rule falls under policy.
LoadFailure failure_kind(const GError* error) {
  if (!error) return LoadFailure::other;
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return LoadFailure::cancelled;
  }
  if (error->domain == WEBKIT_POLICY_ERROR) return LoadFailure::policy;
  return LoadFailure::other;
}

// A window without a `keeps` callback keeps all addresses.
bool keeps(const Window::Impl& w, std::string_view url) {
  return !w.options.navigation.keeps || w.options.navigation.keeps(url);
}

// The answer of a load: for the top frame's own document, the last chance to refuse an
// address that the content rules let through.
gboolean decide_response(Window::Impl& w, WebKitPolicyDecision* decision) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  // FALSE leaves the decision to WebKit: frames inside the page and subresources are not judged
  // here.
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  std::string url = request ? webkit_uri_request_get_uri(request) : "";
  if (keeps(w, url)) return FALSE;
  // The load is refused before the callback runs, and TRUE tells WebKit that the decision has been
  // made.
  webkit_policy_decision_ignore(decision);
  if (w.options.navigation.on_refused) w.options.navigation.on_refused(*w.self, url);
  return TRUE;
}

// Take an https address that `keeps` refuses. With the rules active it is let through here: in a
// frame it loads, in the top frame the content rule blocks it and on_load_failed reports it.
// Without the rules it is refused here for both. An address of another scheme needs the consent of
// `keeps` in either state.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(w, decision);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  std::string url = request ? webkit_uri_request_get_uri(request) : "";
  // A new window is refused in all cases; the program just learns the address and decides what to
  // do with it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (w.options.on_new_window) w.options.on_new_window(*w.self, url);
    return TRUE;
  }
  // This may be the top frame or a frame inside the page; WebKit does not say which. A frame
  // may go anywhere over http(s); for the top frame the content rules and the answer's check
  // stop what `keeps` refuses. Without the rules nothing doubtful is let through.
  if (keeps(w, url) || (w.rules_active && is_http_url(url))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
    // Without the rules (not ready, or not compiled) the top frame cannot be told from a frame
    // inside the page: a link the user followed is still handed on as a refused top-frame
    // address would be; what a page does on its own is only refused.
    if (!w.rules_active && is_http_url(url) && action &&
        webkit_navigation_action_is_user_gesture(action) && w.options.navigation.on_refused) {
      w.options.navigation.on_refused(*w.self, url);
    }
  }
  return TRUE;
}

// Returning null makes no view, so the page's request ends here. The address goes to
// on_new_window, as it does for a new-window policy decision.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  std::string url = request ? webkit_uri_request_get_uri(request) : "";
  if (w.options.on_new_window) w.options.on_new_window(*w.self, url);
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    w.load_failed = false;
    if (w.options.on_page_load) {
      w.options.on_page_load(*w.self, view_uri(view), PageLoadEvent::started, LoadFailure::none);
    }
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // WebKit sends finished after a failure too. Reading clears the flag, so one failure hides one
    // finished event: the program sees started and failed, and the next load starts afresh.
    bool failed = std::exchange(w.load_failed, false);
    if (!failed && w.options.on_page_load) {
      w.options.on_page_load(*w.self, view_uri(view), PageLoadEvent::finished, LoadFailure::none);
    }
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  w.load_failed = true;
  std::string url = failing_uri ? failing_uri : "";
  LoadFailure kind = failure_kind(error);
  // A block counts as a refusal if `keeps` refuses the address as well. When the rule patterns are
  // narrower than `keeps`, the blocked load is reported as a plain policy failure. on_refused runs
  // before on_page_load.
  if (error && error->domain == WEBKIT_POLICY_ERROR && error->code == kBlockedByContentRule &&
      !keeps(w, url) && w.options.navigation.on_refused) {
    w.options.navigation.on_refused(*w.self, url);
  }
  if (w.options.on_page_load) w.options.on_page_load(*w.self, url, PageLoadEvent::failed, kind);
  // No error page of WebKit's own: the program decides what the window shows.
  return TRUE;
}

struct RetryLoad {
  std::weak_ptr<int> alive;
  Window::Impl* window;
  std::string uri;
};

// Runs once and owns its RetryLoad, which is freed on each path. `alive` has to be tested before
// `window` is followed, because that pointer may dangle by the time the idle source runs.
gboolean retry_load(gpointer data) {
  std::unique_ptr<RetryLoad> retry(static_cast<RetryLoad*>(data));
  if (!retry->alive.expired() && retry->window->view) {
    webkit_web_view_load_uri(retry->window->view, retry->uri.c_str());
  }
  return G_SOURCE_REMOVE;
}

// Both host and certificate must match, so a host that presents a different certificate goes
// through the trust check again.
bool already_allowed(const Window::Impl& w, const std::string& host, GTlsCertificate* cert) {
  for (const auto& [h, allowed] : w.allowed_certificates) {
    if (h == host && g_tls_certificate_is_same(allowed.get(), cert)) return true;
  }
  return false;
}

// Only connected when the window has authorities of its own. Unhandled (FALSE), the load fails
// as any other and load-failed follows.
gboolean on_load_failed_with_tls_errors(WebKitWebView* view, gchar* failing_uri,
                                        GTlsCertificate* certificate, GTlsCertificateFlags,
                                        gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  if (!w.extra_trust || !failing_uri || !certificate) return FALSE;
  auto host = trusted_tls_host(w.extra_trust.get(), certificate, failing_uri);
  // This ends the retry cycle: the first failure allows the certificate and loads again; if the
  // same pair fails once more, FALSE lets the load fail for good.
  if (!host || already_allowed(w, *host, certificate)) return FALSE;
  // The signal lends the certificate, so the list takes a reference of its own.
  w.allowed_certificates.emplace_back(*host, GRef<GTlsCertificate>::retain(certificate));
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                    host->c_str());
  // WebKit ends this load with a finished event that is not the page's; the retry, right after
  // this signal and before other queued work, reports its own events.
  w.load_failed = true;
  g_idle_add_full(G_PRIORITY_HIGH, retry_load, new RetryLoad{w.alive, &w, failing_uri}, nullptr);
  return TRUE;
}

// TRUE from the handler keeps the window open; FALSE, or no handler, lets GTK go on and destroy
// it.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  auto& handler = w.app->window_event_handler;
  if (!handler) return FALSE;
  return handler(*w.app->self, w.options.label, WindowEvent::close_requested) ? TRUE : FALSE;
}

// The pointers and `alive` are cleared before the handler runs, so a handler that asks this Window
// for its address or visibility already finds it gone. forget_window comes last and nothing of `w`
// is used after it, so it may free the Window.
void on_destroy(GtkWidget*, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  w.view = nullptr;
  w.window = nullptr;
  w.alive.reset();
  if (w.app->window_event_handler) {
    w.app->window_event_handler(*w.app->self, w.options.label, WindowEvent::destroyed);
  }
  w.app->forget_window(w.options.label);
}

// eval reports neither result nor error to its caller. The finish call is still needed, because it
// hands over a value that must be released here.
void finish_eval(GObject* source, GAsyncResult* result, gpointer) {
  GErrorHolder error;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out());
  if (value) g_object_unref(value);
}

// --- Command bridge ---

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data);

// --- Top-frame content rules ---

std::string content_rules_json(const WindowOptions& options, std::string_view scheme) {
  using nlohmann::json;
  // Limits a rule to documents loaded in the top frame; frames, images and scripts never match.
  auto trigger = [](std::string filter) {
    return json{{"url-filter", std::move(filter)},
                {"url-filter-is-case-sensitive", true},
                {"resource-type", json::array({"document"})},
                {"load-context", json::array({"top-frame"})}};
  };
  json rules = json::array();
  // Order matters: rules apply from first to last, and ignore-previous-rules lifts the blocks
  // before it. about:blank matches ".*" and is blocked, then matches "^about:" and is let through;
  // an address matching none of the allowed patterns stays blocked. A block placed after the
  // patterns would stop them all.
  rules.push_back({{"trigger", trigger(".*")}, {"action", {{"type", "block"}}}});
  std::vector<std::string> allowed = options.navigation.top_frame_allow;
  if (!scheme.empty()) allowed.push_back("^" + std::string(scheme) + ":");
  allowed.push_back("^about:");
  for (auto& pattern : allowed) {
    rules.push_back(
        {{"trigger", trigger(pattern)}, {"action", {{"type", "ignore-previous-rules"}}}});
  }
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
  return rules.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct RuleCallback {
  std::weak_ptr<int> alive;
  Window::Impl* window;
};

void on_rules_saved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RuleCallback> cb(static_cast<RuleCallback*>(data));
  GErrorHolder error;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(source), result, error.out());
  // The save is finished before this test so that the filter is claimed and released even when the
  // window is gone. `cb->window` must not be followed until the test has passed.
  if (cb->alive.expired()) {
    if (filter) webkit_user_content_filter_unref(filter);
    return;
  }
  auto& w = *cb->window;
  if (!filter) {
    g_warning("top-frame content rules not compiled: %s", error.message());
    if (w.options.navigation.on_rules_failed) w.options.navigation.on_rules_failed(error.message());
    w.settle(false);
    return;
  }
  // The manager keeps its own reference, so ours is dropped. The filter is added before settle,
  // because settle starts the waiting navigations and they must already meet the rules.
  webkit_user_content_manager_add_filter(w.content.get(), filter);
  webkit_user_content_filter_unref(filter);
  w.settle(true);
}

// The rules need a `keeps` callback, allowed patterns and a directory to store them in. If one is
// missing the window settles at once without rules, and navigations do not wait. Otherwise
// on_rules_saved settles it later, from the event loop.
void start_rules(App::Impl& app, Window::Impl& w) {
  const auto& nav = w.options.navigation;
  if (!nav.keeps || nav.top_frame_allow.empty() || nav.rule_store.empty()) {
    w.settle(false);
    return;
  }
  std::string text = content_rules_json(w.options, app.scheme);
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  // The label keeps the compiled rules of windows that share a store apart.
  std::string id = "top-frame-" + w.options.label;
  auto store = GRef<WebKitUserContentFilterStore>::adopt(
      webkit_user_content_filter_store_new(nav.rule_store.c_str()));
  // on_rules_saved takes ownership of the RuleCallback. It carries a weak `alive` because the
  // window may be closed while the rules compile.
  webkit_user_content_filter_store_save(store.get(), id.c_str(), bytes, nullptr, on_rules_saved,
                                        new RuleCallback{w.alive, &w});
  g_bytes_unref(bytes);
}

}  // namespace

// --- InvokeReply ---

struct InvokeReply::State {
  // The mutex guards both pointers, as copies of an InvokeReply share this state and may answer
  // from different threads. Each pointer is an owned reference, and both are set or both null once
  // the call has been received.
  std::mutex mutex;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  // Runs when the last copy of the InvokeReply goes, so no lock is needed. A null `reply` means
  // that send has already taken it.
  ~State() {
    if (!reply) return;
    // Nobody answered: the page's promise must still settle.
    auto* r = reply;
    auto* c = context;
    // The references are released on the main thread, where WebKit's objects belong. The closure
    // captures plain copies because this State no longer exists when posted work runs later.
    post_to_main([r, c] {
      webkit_script_message_reply_return_error_message(r, "no answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

// The first call wins: it takes both pointers under the lock, and a second call finds null and
// does nothing. Posting happens after the lock is released, since on the main thread the work runs
// inside this call. The text is passed as a C string, so it ends at its first null byte.
void InvokeReply::send(std::string text) const {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    reply = std::exchange(state_->reply, nullptr);
    context = std::exchange(state_->context, nullptr);
  }
  if (!reply) return;
  post_to_main([reply, context, text = std::move(text)] {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  auto state = std::make_shared<InvokeReply::State>();
  // The answer may come long after this signal has returned, so reply and context are both kept by
  // reference.
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  InvokeCall call;
  call.window = w.options.label;
  // The address is read now, when the call arrives.
  if (w.view) {
    if (const gchar* uri = webkit_web_view_get_uri(w.view)) call.url = uri;
  }
  // A message that is not a string still reaches the handler, with empty text, so the handler must
  // cope with that.
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    call.message = text ? text : "";
    g_free(text);
  }
  // Without a handler `state` dies at the end of this function, and its destructor settles the
  // page's promise with the "no answer" error.
  if (w.app->invoke_handler) {
    w.app->invoke_handler(*w.app->self, std::move(call), InvokeReply(std::move(state)));
  }
  return TRUE;
}

}  // namespace

// --- Window ---

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->self = this;
}

// Handlers are disconnected before the widget is destroyed; otherwise on_destroy would run on an
// Impl that is being torn down. It follows that this path sends no destroyed event and does not
// call forget_window. If the user closed the window first, `window` is already null and nothing is
// left to do.
Window::~Window() {
  if (impl_ && impl_->window) {
    GtkWidget* window = impl_->window;
    g_signal_handlers_disconnect_by_data(window, impl_.get());
    if (impl_->view) g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    if (impl_->content) g_signal_handlers_disconnect_by_data(impl_->content.get(), impl_.get());
    gtk_widget_destroy(window);
  }
}

const std::string& Window::label() const {
  return impl_->options.label;
}

// Nothing is returned for a closed window and for a view that has no address yet.
std::optional<std::string> Window::url() const {
  if (!impl_->view) return std::nullopt;
  const gchar* uri = webkit_web_view_get_uri(impl_->view);
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

// True means that the request was accepted, not that the page loaded: it may still wait for the
// rules, be refused or fail. The weak `alive` is tested before `w`, which may dangle when the
// queue runs.
bool Window::navigate(const std::string& url) {
  if (!impl_->view || url.empty()) return false;
  impl_->when_settled([w = impl_.get(), alive = std::weak_ptr<int>(impl_->alive), url] {
    if (!alive.expired() && w->view) webkit_web_view_load_uri(w->view, url.c_str());
  });
  return true;
}

// Shares the queue with navigate, so a script asked for after a navigation is also started after
// it, though not necessarily once the page has loaded. The length is passed, so null bytes do not
// cut the script short.
bool Window::eval(const std::string& script) {
  if (!impl_->view) return false;
  impl_->when_settled([w = impl_.get(), alive = std::weak_ptr<int>(impl_->alive), script] {
    if (alive.expired() || !w->view) return;
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, finish_eval, nullptr);
  });
  return true;
}

void Window::show() {
  if (impl_->window) gtk_widget_show(impl_->window);
}

void Window::hide() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

void Window::focus() {
  if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

bool Window::visible() const {
  return impl_->window && gtk_widget_get_visible(impl_->window);
}

void* Window::native_window() const {
  return impl_->window;
}

std::optional<bool> Window::minimized() const {
  if (!impl_->window) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  // There is no GdkWindow until the widget is realized, so a window that was never shown has no
  // answer.
  if (!gdk) return std::nullopt;
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// --- Making windows ---

std::expected<std::unique_ptr<Window>, std::string> make_window(App::Impl& app,
                                                                WindowOptions options) {
  auto impl = std::make_unique<Window::Impl>();
  impl->app = &app;
  impl->options = std::move(options);
  auto& o = impl->options;

  impl->content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = impl->content.get();
  // Injected before the page's own scripts run, in the top frame alone. The null lists set no
  // limit on addresses.
  if (!o.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // The message handler exists just in the script world named here, so the relay script must be
  // injected into that same world to reach it. The signal's detail after "::" selects messages for
  // this one handler.
  if (app.bridge) {
    const auto& b = *app.bridge;
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, b.message_handler.c_str(), b.script_world.c_str())) {
      return std::unexpected("the command bridge could not be registered");
    }
    std::string signal = "script-message-with-reply-received::" + b.message_handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), impl.get());
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        b.relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, b.script_world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
  }

  // Both properties can be given only at construction, so the context and the content manager must
  // be ready before the view is made.
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context.get(),
                              "user-content-manager", content, nullptr));
  if (!view_widget) return std::unexpected("the web view could not be created");
  impl->view = WEBKIT_WEB_VIEW(view_widget);

  GtkWidget* window = gtk_application_window_new(app.gtk_app);
  if (!window) {
    // The view still has a floating reference, since no container has taken it. Sinking turns that
    // into an owned one, which the unref then releases.
    g_object_ref_sink(view_widget);
    g_object_unref(view_widget);
    return std::unexpected("the window could not be created");
  }
  impl->window = window;
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  // The pixels must be exactly four bytes each without padding: 32 by 32 needs 4096 bytes, in rows
  // of 128. With a different size the window goes without this icon. The cast makes the product a
  // size_t before it can overflow an int.
  if (o.icon_width > 0 && o.icon_height > 0 &&
      o.icon_rgba.size() == static_cast<std::size_t>(o.icon_width) * o.icon_height * 4) {
    GBytes* bytes = g_bytes_new(o.icon_rgba.data(), o.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, o.icon_width,
                                                o.icon_height, o.icon_width * 4);
    g_bytes_unref(bytes);
    if (icon) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) {
    // The minimum is set on the view, so a menu bar in the window adds to it instead of taking
    // from the page.
    gtk_widget_set_size_request(view_widget, o.min_width, o.min_height);
  }
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  gtk_widget_show(view_widget);

  // Taken before `impl` moves into the Window. Moving the unique_ptr leaves the object where it
  // is, so this pointer and `o` remain valid.
  Window::Impl* raw = impl.get();
  g_signal_connect(view_widget, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view_widget, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view_widget, "load-failed", G_CALLBACK(on_load_failed), raw);
  // If the file cannot be read the window is still made: the handler stays unconnected, and
  // certificates are judged by WebKit alone.
  if (o.extra_ca_file) {
    GErrorHolder error;
    impl->extra_trust =
        GRef<GTlsDatabase>::adopt(g_tls_file_database_new(o.extra_ca_file->c_str(), error.out()));
    if (impl->extra_trust) {
      g_signal_connect(view_widget, "load-failed-with-tls-errors",
                       G_CALLBACK(on_load_failed_with_tls_errors), raw);
    } else {
      g_warning("the authorities in %s are not trusted: %s", o.extra_ca_file->c_str(),
                error.message());
    }
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);

  // The Window must exist before the first load, because its constructor sets the `self` pointer
  // that the handlers dereference.
  auto result = std::make_unique<Window>(std::move(impl));
  start_rules(app, *raw);
  // The first load does not wait in the queue. While the rules are still compiling
  // on_decide_policy passes it if `keeps` accepts it, so the starting address has to be one that
  // `keeps` accepts.
  if (!raw->options.url.empty()) webkit_web_view_load_uri(raw->view, raw->options.url.c_str());
  if (raw->options.visible) gtk_widget_show(window);
  return result;
}

Window* window_of_view(App::Impl& app, WebKitWebView* view) {
  // Without this test null would match a window whose view on_destroy has cleared.
  if (!view) return nullptr;
  for (auto& [label, window] : app.windows) {
    if (window->impl().view == view) return window.get();
  }
  return nullptr;
}

// Gives the host when the certificate chain is valid for that https address under the authorities
// in `trusted`, and nothing in all other cases. Callers use the host as the key for allowing the
// certificate.
std::optional<std::string> trusted_tls_host(GTlsDatabase* trusted, GTlsCertificate* certificate,
                                            const char* uri) {
  if (!trusted || !certificate || !uri) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  // Frees the parsed address on each return below. `scheme` and `host` point into it, so the host
  // is copied into the result.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> owned(parsed, g_uri_unref);
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (!scheme || g_ascii_strcasecmp(scheme, "https") != 0 || !host || !*host) return std::nullopt;
  // GLib gives -1 when the address names no port, which becomes 443.
  int port = g_uri_get_port(parsed);
  auto identity = GRef<GSocketConnectable>::adopt(
      g_network_address_new(host, static_cast<guint16>(port > 0 ? port : 443)));
  GErrorHolder error;
  // Passing the identity makes the check cover the host name as well as the chain, so a
  // certificate issued by a listed authority for another host is turned down.
  GTlsCertificateFlags flags = g_tls_database_verify_chain(
      trusted, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity.get(), nullptr,
      G_TLS_DATABASE_VERIFY_NONE, nullptr, error.out());
  if (error || flags != 0) return std::nullopt;
  return std::string(host);
}

// Without an on_download hook downloads are refused.
bool window_allows_download(Window& window, const std::string& url) {
  auto& hook = window.impl().options.on_download;
  return hook && hook(window, url);
}

// --- App-local scheme ---

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<App::Impl*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin = app.scheme + "://localhost/";
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (uri.rfind(origin, 0) == 0 && path && app.resolver) asset = app.resolver(path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto size = static_cast<gint64>(asset->body.size());
  // The bytes are copied because WebKit may read the stream after `asset` is gone.
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                asset->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

// `app` is passed as a plain pointer with no release function, so it must outlive the context's
// requests.
void register_app_scheme(App::Impl& app, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, app.scheme.c_str(), on_scheme_request, &app,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure context of its own that pages from the network cannot load or frame.
  webkit_security_manager_register_uri_scheme_as_secure(security, app.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, app.scheme.c_str());
}

}  // namespace quorvel::webshell
