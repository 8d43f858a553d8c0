/*
 * Plays a storefront for tests from inside the test process: the pages it serves run a test's
 * script in the web view and post back what they saw. start() binds the port, queues the accept
 * loop and then starts two threads; each connection loops in serve(), which reads a request, gets
 * a ScriptedAnswer from answer() and plays it. Tests work on the same Impl through the setters and
 * waits, so one mutex guards that state and one condition variable announces new requests and
 * reports. The server threads must be joined before Impl goes away, which the destructor ensures
 * through stop().
 */
#include "fake_site.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "listener.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// page() fills in the three marks. The page sends its load report before the test's script starts,
// and call() turns a rejected invoke into {err: ...}, so that a script can report the failure
// itself instead of ending in the script-error report.
constexpr std::string_view kPageTemplate = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Fake storefront</title>
<style>html,body{margin:0;height:100%;font:16px sans-serif;background:#f4f4ff}
#tap{position:fixed;left:0;top:0;width:100%;height:100%;border:0;background:transparent}</style>
</head><body>
<h1>Fake storefront @KIND@</h1>
@BODY@
<script>
(() => {
  const report = (o) => fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(Object.assign({path: location.pathname, href: location.href, at: Date.now()}, o))}).catch(() => {});
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const Q = window.__QUORVEL__;
  const call = async (cmd, args) => {
    try { return {ok: await Q.core.invoke(cmd, args)}; } catch (e) { return {err: e}; }
  };
  report({kind: '@KIND@-load', global: typeof Q === 'object' && Q !== null,
          handlers: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelInvoke),
          deliver: typeof window.__QUORVEL_DELIVER__ === 'function'});
  (async () => {
@SCRIPT@
  })().catch((e) => report({kind: 'script-error', message: String(e && e.message || e)}));
})();
</script></body></html>
)HTML";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again: with a match at 10 and a `to` of 5 characters, the next search begins at 15.
// `from` must not be empty, since an empty pattern matches at every position and the loop would
// not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The script goes in last, so "@KIND@" or "@BODY@" written in a test's script stays as it is. The
// body goes in one pass earlier, and a "@SCRIPT@" inside it would be filled too.
std::string page(std::string_view kind, std::string_view body, std::string_view script) {
  std::string out = replace_all(std::string(kPageTemplate), "@KIND@", kind);
  out = replace_all(std::move(out), "@BODY@", body);
  return replace_all(std::move(out), "@SCRIPT@", script);
}

// An answer with this content type; every page of the fake is uncached.
ScriptedAnswer reply(unsigned status, std::string content_type, std::string body = {}) {
  return ScriptedAnswer::respond(
      status, std::move(body),
      {{"Content-Type", std::move(content_type)}, {"Cache-Control", "no-store"}});
}

ScriptedAnswer html(std::string body) {
  return reply(200, "text/html; charset=utf-8", std::move(body));
}

}  // namespace

// The mutex guards the members from `manifest` down. `port`, `address` and `tls` are set in
// start() before the threads run and are read without it. `io` is declared first so that it is
// destroyed last, after the acceptor that depends on it.
struct FakeSite::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::string address;
  std::shared_ptr<ssl::context> tls;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  FakeManifest manifest;
  int site_status = 0;
  std::string route_body;
  std::string route_script;
  std::string frame_script;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::map<std::string, FakeFile> files;
  std::vector<nlohmann::json> reports;
  std::vector<std::string> requests;
  RequestObserver observer;
  bool stopped = false;

  // Holds the lock while it records the request and chooses the answer, and releases it before
  // serve() plays the result, so a page that is held back does not block other requests or the
  // test's own calls.
  ScriptedAnswer answer(const http::request<http::string_body>& request) {
    std::string target(request.target());
    // Routes and delays go by the bare path while the record keeps the query: "/library?page=2" is
    // recorded as "GET /library?page=2" and looked up as "/library". Without a ? or # the npos
    // makes substr take the whole target.
    std::string path = target.substr(0, target.find_first_of("?#"));
    std::lock_guard lock(mutex);
    requests.push_back(std::string(request.method_string()) + " " + target);
    changed.notify_all();
    // Page delays hold back the web view only: the program's own requests (its user agent
    // names it) are answered at once.
    bool from_program = request[http::field::user_agent].starts_with("Quorvel-Desktop/");
    // The observer gets a view into the last record. It stays valid during the call because the
    // lock keeps other requests from growing the vector.
    if (observer) observer(requests.back(), from_program);
    std::chrono::milliseconds delay{0};
    if (auto it = delays.find(path); it != delays.end() && !from_program) delay = it->second;
    if (path == "/library/broken" && !from_program) {
      return ScriptedAnswer::close_no_answer().after(delay);
    }
    ScriptedAnswer out = content(request, path);
    // The release manifest keeps its own timing.
    if (path != "/desktop/latest.json") out.delay = delay;
    return out;
  }

  // Caller holds the lock.
  ScriptedAnswer content(const http::request<http::string_body>& request, const std::string& path) {
    // The order of the checks decides: reports, then the test's files, then the fixed routes, then
    // the site status. A file set at "/library" therefore hides the route page, and a status of
    // 503 leaves files, the manifest and "/frame" as they are. A path that matches nothing gets
    // the route page, not a 404.
    if (path == "/report" && request.method() == http::verb::post) {
      // The third argument turns exceptions off: text that does not parse comes back as a
      // discarded value and is kept under "unreadable", so a test still sees that something
      // arrived.
      auto body = nlohmann::json::parse(request.body(), nullptr, false);
      reports.push_back(body.is_discarded() ? nlohmann::json{{"unreadable", request.body()}}
                                            : body);
      changed.notify_all();
      return reply(204, "text/html; charset=utf-8");
    }
    if (auto it = files.find(path); it != files.end()) {
      const FakeFile& file = it->second;
      ScriptedAnswer out = reply(file.status, file.content_type, file.body);
      // A stall wins over `without_length`. The answer is built anew here, so the file's status
      // and type have to be set again.
      if (file.stall_after) {
        out = ScriptedAnswer::stall_in_body(file.body);
        out.status = file.status;
        out.headers = {{"Content-Type", file.content_type}};
        out.partial_bytes = *file.stall_after;
      } else if (file.without_length) {
        out.chunked = true;
      }
      return out;
    }
    if (path == "/desktop/latest.json") return manifest_reply();
    if (path == "/favicon.ico") return reply(404, "text/html; charset=utf-8");
    if (path == "/frame") return html(page("frame", "<p>frame</p>", frame_script));
    if (path == "/download/file.bin") {
      ScriptedAnswer file = reply(200, "application/octet-stream", std::string(4096, 'x'));
      file.headers.emplace_back("Content-Disposition", "attachment; filename=\"file.bin\"");
      return file;
    }
    if (site_status != 0) {
      return reply(static_cast<unsigned>(site_status), "text/html; charset=utf-8",
                   "<!doctype html><p>unavailable</p>");
    }
    // Both kinds carry the same body and script; the kind shows in the heading and in the load
    // report, "other-load" for "/about" and "route-load" elsewhere.
    return html(page(path == "/about" ? "other" : "route", route_body, route_script));
  }

  ScriptedAnswer manifest_reply() {
    switch (manifest.kind) {
      case FakeManifest::Kind::minimum:
        return reply(200, "application/json",
                     nlohmann::json{{"version", "0.9.0"}, {"minimum", manifest.minimum}}.dump());
      case FakeManifest::Kind::no_minimum:
        return reply(200, "application/json", R"({"version":"0.9.0"})");
      case FakeManifest::Kind::not_found:
        return reply(404, "application/json", "not found");
      case FakeManifest::Kind::not_json:
        return reply(200, "text/html", "<html>not json</html>");
      case FakeManifest::Kind::slow:
        return reply(200, "application/json", R"({"minimum":"0.0.1"})").after(manifest.delay);
    }
    return reply(500, "text/html");
  }

  // Runs until a read fails, which includes the client closing, or play_answer() returns false.
  // The buffer lives outside the loop because a read may already take in the start of the next
  // request, which the next turn needs.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(stream, buffer, request, peer::kTuple);
      if (ec) co_return;
      if (!co_await peer::play_answer(stream, answer(request), request.keep_alive())) co_return;
    }
  }
};

std::unique_ptr<FakeSite> FakeSite::start(FakeSiteOptions options) {
  auto impl = std::make_unique<Impl>();
  // One text without the other leaves the fake on plain HTTP.
  if (!options.tls_cert_chain_pem.empty() && !options.tls_key_pem.empty()) {
    impl->tls = peer::server_tls(options.tls_cert_chain_pem, options.tls_key_pem);
  }
  impl->acceptor = peer::listen_tcp(impl->io, options.address, options.port);
  // Read back from the socket, because a requested port of 0 lets the system choose and origin()
  // needs the real number.
  impl->port = impl->acceptor.local_endpoint().port();
  impl->address = options.address;
  // The handler holds a plain pointer to Impl. That works because stop() joins the threads that
  // run it before Impl is destroyed.
  peer::ConnectionHandler handler = [site = impl.get()](tcp::socket socket,
                                                        std::uint64_t) -> asio::awaitable<void> {
    co_await peer::serve_maybe_tls(std::move(socket), site->tls.get(),
                                   [site](auto& stream) { return site->serve(stream); });
  };
  // This only queues the accept loop. It has to come before the threads, as run() returns at once
  // on an io_context that has no work.
  asio::co_spawn(impl->io, peer::accept_connections(impl->acceptor, std::move(handler)),
                 asio::detached);
  for (int i = 0; i < 2; ++i) impl->threads.emplace_back([io = &impl->io] { io->run(); });
  return std::unique_ptr<FakeSite>(new FakeSite(std::move(impl)));
}

FakeSite::FakeSite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeSite::~FakeSite() {
  stop();
}

std::string FakeSite::origin() const {
  return (impl_->tls ? "https://" : "http://") + impl_->address + ":" + std::to_string(impl_->port);
}

std::uint16_t FakeSite::port() const {
  return impl_->port;
}

// The setters act on answers composed from then on; one already handed to serve() has its own copy
// of the text and does not change.
void FakeSite::set_manifest(FakeManifest manifest) {
  std::lock_guard lock(impl_->mutex);
  impl_->manifest = std::move(manifest);
}

void FakeSite::set_site_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->site_status = status;
}

void FakeSite::set_route_page(std::string body_html, std::string script) {
  std::lock_guard lock(impl_->mutex);
  impl_->route_body = std::move(body_html);
  impl_->route_script = std::move(script);
}

void FakeSite::set_frame_script(std::string script) {
  std::lock_guard lock(impl_->mutex);
  impl_->frame_script = std::move(script);
}

void FakeSite::set_file(std::string path, FakeFile file) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[std::move(path)] = std::move(file);
}

// answer() calls the observer under this same lock, so once this returns the former observer is
// neither running nor called again.
void FakeSite::set_request_observer(RequestObserver observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

// The key must be the bare path, since answer() drops the query before it looks here. A delay of
// zero undoes an earlier one.
void FakeSite::set_page_delay(std::string path, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delays[std::move(path)] = delay;
}

std::vector<nlohmann::json> FakeSite::reports() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reports;
}

std::optional<nlohmann::json> FakeSite::wait_report(
    const std::function<bool(const nlohmann::json&)>& pred,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  std::optional<nlohmann::json> found;
  // Reports already received are checked first, so one that came before the call counts. `pred`
  // runs with the lock held and sees the list from the start at each wake; a call to this object
  // from it would deadlock.
  impl_->changed.wait_for(lock, timeout, [&] {
    for (const auto& report : impl_->reports) {
      if (pred(report)) {
        found = report;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> FakeSite::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// A plain text prefix: "GET /library" counts "GET /library/broken" and "GET /library?x=1" as well.
std::size_t FakeSite::count_requests(std::string_view prefix) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& r : impl_->requests) n += r.starts_with(prefix) ? 1 : 0;
  return n;
}

bool FakeSite::wait_request(std::string_view prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    for (const auto& r : impl_->requests) {
      if (r.starts_with(prefix)) return true;
    }
    return false;
  });
}

// Must not be called from a server thread, for instance from the observer, because that thread
// would then join itself.
void FakeSite::stop() {
  {
    // The lock covers the flag alone. Held across the joins, it would deadlock with a server
    // thread waiting for it in answer().
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  // With the threads joined nothing else uses the acceptor. The error_code form keeps a failed
  // close from throwing, which matters because the destructor comes through here.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace quorvel::testing
