#include "fake_site.hpp"

#include <algorithm>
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

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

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

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string page(std::string_view kind, std::string_view body, std::string_view script) {
  std::string out = replace_all(std::string(kPageTemplate), "@KIND@", kind);
  out = replace_all(std::move(out), "@BODY@", body);
  return replace_all(std::move(out), "@SCRIPT@", script);
}

struct Reply {
  unsigned status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool close_without_answer = false;
  bool without_length = false;
  std::optional<std::size_t> stall_after;
};

}  // namespace

struct FakeSite::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::string address;
  std::optional<ssl::context> tls;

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

  Reply answer(const http::request<http::string_body>& request) {
    std::string target(request.target());
    std::string path = target.substr(0, target.find_first_of("?#"));
    std::lock_guard lock(mutex);
    requests.push_back(std::string(request.method_string()) + " " + target);
    changed.notify_all();
    Reply reply;
    // Page delays hold back the web view only: the program's own requests (its user agent
    // names it) are answered at once.
    bool from_program = request[http::field::user_agent].starts_with("Quorvel-Desktop/");
    if (observer) observer(requests.back(), from_program);
    if (auto it = delays.find(path); it != delays.end() && !from_program) reply.delay = it->second;
    if (path == "/library/broken" && !from_program) {
      reply.close_without_answer = true;
      return reply;
    }
    if (path == "/report" && request.method() == http::verb::post) {
      auto body = nlohmann::json::parse(request.body(), nullptr, false);
      reports.push_back(body.is_discarded() ? nlohmann::json{{"unreadable", request.body()}}
                                            : body);
      changed.notify_all();
      reply.status = 204;
      return reply;
    }
    if (auto it = files.find(path); it != files.end()) {
      reply.status = it->second.status;
      reply.content_type = it->second.content_type;
      reply.body = it->second.body;
      reply.without_length = it->second.without_length;
      reply.stall_after = it->second.stall_after;
      return reply;
    }
    if (path == "/desktop/latest.json") return manifest_reply();
    if (path == "/favicon.ico") {
      reply.status = 404;
      return reply;
    }
    if (path == "/frame") {
      reply.body = page("frame", "<p>frame</p>", frame_script);
      return reply;
    }
    if (path == "/download/file.bin") {
      reply.content_type = "application/octet-stream";
      reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"file.bin\"");
      reply.body = std::string(4096, 'x');
      return reply;
    }
    if (site_status != 0) {
      reply.status = static_cast<unsigned>(site_status);
      reply.body = "<!doctype html><p>unavailable</p>";
      return reply;
    }
    reply.body = page(path == "/about" ? "other" : "route", route_body, route_script);
    return reply;
  }

  Reply manifest_reply() {
    Reply reply;
    reply.content_type = "application/json";
    switch (manifest.kind) {
      case FakeManifest::Kind::minimum:
        reply.body = nlohmann::json{{"version", "0.9.0"}, {"minimum", manifest.minimum}}.dump();
        break;
      case FakeManifest::Kind::no_minimum:
        reply.body = R"({"version":"0.9.0"})";
        break;
      case FakeManifest::Kind::not_found:
        reply.status = 404;
        reply.body = "not found";
        break;
      case FakeManifest::Kind::not_json:
        reply.content_type = "text/html";
        reply.body = "<html>not json</html>";
        break;
      case FakeManifest::Kind::slow:
        reply.body = R"({"minimum":"0.0.1"})";
        reply.delay = manifest.delay;
        break;
    }
    return reply;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        Reply reply = answer(request);
        if (reply.close_without_answer) break;
        if (reply.delay.count() > 0) {
          asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        if (reply.stall_after) {
          co_await stall(stream, reply);
          break;
        }
        http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                   request.version()};
        response.set(http::field::content_type, reply.content_type);
        response.set(http::field::cache_control, "no-store");
        for (auto& [name, value] : reply.headers) response.set(name, value);
        response.body() = std::move(reply.body);
        response.keep_alive(request.keep_alive());
        if (reply.without_length) {
          response.chunked(true);
        } else {
          response.prepare_payload();
        }
        co_await http::async_write(stream, response, asio::use_awaitable);
        if (!response.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The peer went away; nothing to do.
    }
  }

  // Sends the head and the first part of the body, then goes quiet until the fake stops.
  template <class Stream>
  asio::awaitable<void> stall(Stream& stream, const Reply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                       " Stalled\r\nContent-Type: " + reply.content_type +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    head += reply.body.substr(0, std::min(*reply.stall_after, reply.body.size()));
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    asio::steady_timer quiet(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await quiet.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> serve_plain(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    co_await serve(stream);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    // A client that refuses the certificate ends the handshake; nothing is served then.
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await serve(stream);
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      auto [error] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
      }
    }
  }
};

std::unique_ptr<FakeSite> FakeSite::start(FakeSiteOptions options) {
  auto impl = std::make_unique<Impl>();
  if (!options.tls_cert_chain_pem.empty() && !options.tls_key_pem.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(options.tls_cert_chain_pem));
    impl->tls->use_private_key(asio::buffer(options.tls_key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  impl->address = options.address;
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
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

void FakeSite::set_manifest(FakeManifest manifest) {
  std::lock_guard lock(impl_->mutex);
  impl_->manifest = std::move(manifest);
}

void FakeSite::set_file(std::string path, FakeFile file) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[std::move(path)] = std::move(file);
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

void FakeSite::set_page_delay(std::string path, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delays[std::move(path)] = delay;
}

void FakeSite::set_request_observer(RequestObserver observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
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

void FakeSite::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace quorvel::testing
