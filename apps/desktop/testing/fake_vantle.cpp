/*
 * Plays a Vantle for tests: an HTTP server on a real TCP socket that answers info, app, pairing
 * and log requests and records what it was sent. The accept loop gives each connection to
 * serve_connection(), which reads a head, picks a script, records the request, reads the body and
 * plays the scripted answer or the one default_answer() works out. The setters, getters and waits
 * of FakeVantle use the same State, guarded by its mutex, and its condition variable announces
 * progress. stop() ends the threads before it destroys their io_context; the records stay readable
 * afterwards.
 */
#include "fake_vantle.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "fake_vantle_internal.hpp"
#include "text/ascii.hpp"

namespace quorvel::testing {

namespace fake_vantle {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using peer::kTuple;

// Size of the buffer each connection reads bodies into; it is allocated once and reused for later
// requests on that connection.
constexpr std::size_t kReadChunk = 256 * 1024;

using platform::text::ascii_iequals;
using platform::text::ascii_istarts_with;

// "%41" becomes 4 * 16 + 1 = 65, the letter A. An escape that is cut short or has a non-hex digit
// is copied unchanged, so "100%" stays "100%", and a plus sign is not turned into a blank.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = platform::text::to_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Writes compact JSON. With the `replace` handler, bytes that are not valid UTF-8 become the
// replacement character; the default handler would throw, here often inside a connection's
// coroutine.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_json(std::string_view error, std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["message"] = message;
  return dump(j);
}

std::string_view trim(std::string_view s) {
  return platform::text::trim_ascii(s, platform::text::kBlanks);
}

// Status and body are read under one lock, so a set_unauthorized_answer() at the same moment
// cannot give a mix of old and new.
ScriptedAnswer unauthorized(State& st) {
  return st.with(
      [&] { return ScriptedAnswer::json(st.unauthorized_status, st.unauthorized_body); });
}

// `requests` and `settled` grow together and share an index. The returned reference carries the
// generation as well, because after clear_records() the same index may belong to another request.
// `settled` is true from the start when no body will be read for the record.
RecordRef add_request(State& st, RecordedRequest rec, bool settled) {
  std::lock_guard lock(st.mu);
  st.requests.push_back(std::move(rec));
  st.settled.push_back(settled);
  st.cv.notify_all();
  return RecordRef{st.generation, st.requests.size() - 1};
}

namespace {

// An unset optional is left out of the object altogether, not written as null.
std::string info_json(const FakeVantleInfo& info) {
  nlohmann::ordered_json j;
  j["capabilities"] = info.capabilities;
  if (info.model) j["model"] = *info.model;
  if (info.name) j["name"] = *info.name;
  if (info.os) j["os"] = *info.os;
  return dump(j);
}

// The scheme is matched with its exact case and one blank; the token is what follows those 7
// characters.
bool bearer_ok(State& st, const RecordedRequest& req) {
  auto auth = req.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return false;
  return st.token_accepted(std::string_view(*auth).substr(7));
}

// Gives nothing alike for text that is not JSON, for a value that is not an object, and for a
// member that is missing or not a string, so callers need no error handling of their own.
std::optional<std::string> json_string_member(const std::string& body, const char* name) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// How a Vantle would answer, when no script says otherwise.
awaitable<ScriptedAnswer> default_answer(std::shared_ptr<State> st, const RecordedRequest& req,
                                         const std::optional<UploadRecord>& upload) {
  // Nothing here may hold the State lock across a co_await: the pairing branch can wait for a long
  // time. `req` and `upload` are references into serve_connection(), which stays suspended until
  // this ends.
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "GET" && p == "/vantle/info") {
    co_return st->with(
        [&] { return ScriptedAnswer::json(200, st->info_body.value_or(info_json(st->info))); });
  }
  if (m == "GET" && p == "/v1/apps") {
    if (!bearer_ok(*st, req)) co_return unauthorized(*st);
    co_return st->with([&] { return ScriptedAnswer::json(200, st->apps_body); });
  }
  if (m == "POST" && p == "/v1/apps") {
    if (!bearer_ok(*st, req)) co_return unauthorized(*st);
    // A fixed answer is given whatever the upload held, but the token check above still comes
    // first.
    if (auto fixed = st->with([&] { return st->upload_answer; })) {
      co_return ScriptedAnswer::json(fixed->first, fixed->second);
    }
    const UploadPart* file = nullptr;
    // The file counts only when the whole multipart body was read without an error. If several
    // parts are named "file", the last one is reported.
    if (upload && upload->complete) {
      for (const auto& part : upload->parts) {
        if (part.name == "file") file = &part;
      }
    }
    if (file == nullptr) {
      co_return ScriptedAnswer::json(400, error_json("bad_request", "no file part in the upload"));
    }
    nlohmann::ordered_json j;
    j["packageName"] = "com.example.game";
    j["appId"] = "app-1";
    j["message"] = "installed";
    j["size"] = file->size;
    j["sha256"] = file->sha256;
    co_return ScriptedAnswer::json(200, dump(j));
  }
  if (p.starts_with("/v1/apps/")) {
    // For "/v1/apps/app-1/launch" the rest is "app-1/launch" and the slash is at 5, so a POST is
    // known. DELETE takes an id with no further slash. An empty id, as in "/v1/apps//launch",
    // falls through to the 404. The id is not compared with the app list.
    std::string_view rest = std::string_view(p).substr(9);
    std::size_t slash = rest.find('/');
    bool action = slash != std::string_view::npos &&
                  (rest.substr(slash) == "/launch" || rest.substr(slash) == "/stop");
    bool known = (m == "POST" && action && slash > 0) ||
                 (m == "DELETE" && slash == std::string_view::npos && !rest.empty());
    if (known) {
      if (!bearer_ok(*st, req)) co_return unauthorized(*st);
      co_return ScriptedAnswer::json(200, R"({"ok":true})");
    }
  }
  if (m == "POST" && (p == "/v1/pair" || p == "/v1/pair/request")) {
    // One snapshot serves the whole exchange, so a code, token or window changed during the
    // approval delay affects later requests, not this one.
    auto [open, code, token, delay] = st->with([&] {
      return std::tuple(st->pairing_window_open, st->pairing_code, st->pair_token,
                        st->approval_delay);
    });
    if (!open) {
      co_return ScriptedAnswer::json(409,
                                     error_json("not_pairing", "the pairing window is not open"));
    }
    // A missing or non-text code yields nothing, which differs from the code that is set, and is
    // refused like a wrong one. With no code set, this check is skipped and a request passes
    // without one.
    if (p == "/v1/pair" && code && json_string_member(req.body, "code") != code) {
      co_return ScriptedAnswer::json(403, error_json("bad_code", "wrong code"));
    }
    if (p == "/v1/pair/request") co_await peer::sleep_for(delay);
    st->with([&] {
      // The token joins the accepted ones when pairing succeeds, so the client can use it at once;
      // pairing again does not add it twice.
      if (std::find(st->tokens.begin(), st->tokens.end(), token) == st->tokens.end()) {
        st->tokens.push_back(token);
      }
    });
    nlohmann::ordered_json j;
    j["token"] = token;
    j["id"] = 1;
    co_return ScriptedAnswer::json(200, dump(j));
  }
  // Reached by a plain GET. An upgrade request with no script goes to serve_log() before it gets
  // here.
  if (m == "GET" && p == "/v1/logs") {
    co_return ScriptedAnswer::json(426,
                                   error_json("upgrade_required", "this endpoint is a WebSocket"));
  }
  co_return ScriptedAnswer::json(404, error_json("not_found", "no such endpoint"));
}

// The headers keep their order and their duplicates. `path` loses the query while `target` keeps
// it, and Beast's version number 11 becomes "HTTP/1.1".
RecordedRequest record_of(const http::request_parser<http::empty_body>& parser,
                          std::uint64_t connection) {
  const auto& req = parser.get();
  RecordedRequest r;
  r.connection = connection;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = r.target.substr(0, r.target.find('?'));
  r.version =
      "HTTP/" + std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
  for (const auto& f : req)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.websocket = websocket::is_upgrade(req);
  return r;
}

// The body as it arrives: the first bytes kept, multipart parsed on the fly.
struct BodyReader {
  std::string kept;
  std::uint64_t size = 0;
  std::optional<MultipartSink> multipart;

  // The cap limits what is kept, not what is counted or parsed: with 10 bytes of room and 100
  // arriving, 10 are appended, `size` grows by 100 and the multipart parser sees all 100.
  void take(const char* p, std::size_t n) {
    if (kept.size() < RecordedRequest::kBodyCap) {
      kept.append(p, std::min(n, RecordedRequest::kBodyCap - kept.size()));
    }
    size += n;
    if (multipart) multipart->feed(p, n);
  }
};

// Reads the body that follows the header. A Content-Length body is read straight from the socket
// in large reads (the upload path); anything else goes through Beast's parser.
awaitable<bool> read_body(tcp::socket& s, beast::flat_buffer& buf,
                          http::request_parser<http::empty_body>& head, BodyReader& body,
                          std::vector<char>& chunk) {
  // A request without a body is complete as soon as its head is. `chunk` must not be empty beyond
  // this point, or the reads would ask for zero bytes and make no progress.
  if (head.is_done()) co_return true;
  if (!head.chunked() && head.content_length()) {
    std::uint64_t left = *head.content_length();
    // Reading the head may have pulled in part of the body. With a length of 1000 and 300 bytes in
    // the buffer, those are taken first and 700 are left for the socket. Bytes beyond the length
    // stay in the buffer for the next request.
    std::size_t from_buf = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    body.take(static_cast<const char*>(buf.data().data()), from_buf);
    buf.consume(from_buf);
    left -= from_buf;
    while (left > 0) {
      // Never more than what is left, or the start of the next request would be swallowed as body.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk.data(), want), kTuple);
      // Bytes that came along with an error are counted before giving up, so the recorded size
      // tells how far the client got.
      body.take(chunk.data(), n);
      left -= n;
      if (ec) co_return false;
    }
    co_return true;
  }
  // This moves the state out of `head`, so the caller must not rely on it after this call.
  http::request_parser<http::buffer_body> parser{std::move(head)};
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(s, buf, parser, kTuple);
    // Beast leaves the unused room in `size`, so the difference is what this read delivered.
    // need_buffer only says that the chunk is full, and the loop offers it again.
    std::size_t got = chunk.size() - parser.get().body().size;
    body.take(chunk.data(), got);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  co_return true;
}

// Serves the requests of one connection in turn. `st` is a shared_ptr held by the coroutine, so
// the state lives as long as the connection does.
awaitable<void> serve_connection(std::shared_ptr<State> st, tcp::socket sock,
                                 std::uint64_t connection, bool accept_only) {
  if (accept_only) {
    co_await peer::hold_forever();
    co_return;
  }
  beast::flat_buffer buf;
  std::vector<char> chunk;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(64 * 1024);
    // Without this, Beast would refuse uploads larger than its default body limit.
    head.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(sock, buf, head, kTuple);
    if (ec) break;

    RecordedRequest rec = record_of(head, connection);
    // Taken now because read_body() may move the parser away.
    bool keep_alive = head.get().keep_alive();
    // The script is chosen when the head is in, so one set while the body still arrives applies to
    // a later request.
    auto script = st->take_script(rec.method, rec.path);
    bool unread = script && script->kind == ScriptedAnswer::Kind::StallUnread;
    // The request is on record before its body is read: request_count() already includes it, while
    // wait_for_requests() waits for it to settle. A request whose body stays unread has nothing
    // more to wait for and counts as settled now.
    RecordRef ref = add_request(*st, rec, unread);

    // serve_log() takes over the socket, so this loop cannot go on afterwards. A script for the
    // path wins over the log session.
    if (rec.websocket && rec.method == "GET" && rec.path == "/v1/logs" && !script) {
      co_await serve_log(st, std::move(sock), head.release(), ref);
      co_return;
    }
    // This comes before the Expect handling so that the client does not even get the interim
    // answer; its body stays in the socket.
    if (unread) {
      co_await peer::hold_forever();
      co_return;
    }

    // A client that sends this header may hold its body back until the interim answer comes, and
    // read_body() would then wait in vain.
    if (auto expect = rec.header("Expect"); expect && ascii_iequals(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kContinue), kTuple);
      if (wec) break;
    }

    BodyReader body;
    std::optional<UploadRecord> upload;
    std::uint64_t upload_id = 0;
    auto content_type = rec.header("Content-Type");
    if (content_type && ascii_istarts_with(*content_type, "multipart/form-data")) {
      auto boundary = header_param(*content_type, "boundary").value_or("");
      body.multipart.emplace(boundary, st->with([&] { return st->hash_uploads; }));
      upload.emplace();
      upload->target = rec.target;
      upload->content_type = *content_type;
      upload->boundary = boundary;
      // The upload is visible as unfinished from here on, without its parts. The new id marks it
      // as the current one; a later upload or clear_records() moves the id on.
      upload_id = st->with([&] {
        st->upload = upload;
        st->upload_settled = false;
        return ++st->upload_id;
      });
    }
    if (chunk.empty()) chunk.resize(kReadChunk);
    bool whole = co_await read_body(sock, buf, head, body, chunk);

    if (upload) {
      upload->body_size = body.size;
      body.multipart->finish(*upload);
      // A missing boundary is reported ahead of a cut connection, and either replaces an error
      // that finish() may have set. An upload with an error is not complete.
      if (upload->boundary.empty()) {
        upload->error = "no boundary in the Content-Type";
      } else if (!whole) {
        upload->error = "the connection ended inside the body";
      }
      if (!upload->error.empty()) upload->complete = false;
      std::function<void(const UploadRecord&)> observer;
      {
        std::lock_guard lock(st->mu);
        // If the id has moved on, this result belongs to an upload that was replaced or cleared
        // and must not overwrite the newer state. The observer below is told about it all the
        // same.
        if (st->upload_id == upload_id) {
          st->upload = upload;
          st->upload_settled = true;
        }
        observer = st->upload_observer;
      }
      st->cv.notify_all();
      // Called on a server thread with the lock released, so the observer may use the getters and
      // setters. It runs before the answer is sent, and the client waits meanwhile.
      if (observer) observer(*upload);
    }
    rec.body = std::move(body.kept);
    rec.body_size = body.size;
    rec.body_complete = whole;
    // The body is copied, not moved, since default_answer() still reads the pairing code from
    // `rec`.
    update_request(*st, ref, [&](RecordedRequest& r) {
      r.body = rec.body;
      r.body_size = rec.body_size;
      r.body_complete = whole;
    });
    // With the body cut short no answer is sent, but the record and the upload error are kept.
    if (!whole) break;

    // No script is treated as a default answer without delay. A scripted default waits out its
    // delay first and then goes through the same code.
    ScriptedAnswer answer = script.value_or(ScriptedAnswer::default_after({}));
    if (answer.kind == ScriptedAnswer::Kind::Default) {
      co_await peer::sleep_for(answer.delay);
      answer = co_await default_answer(st, rec, upload);
    }
    if (!co_await peer::play_answer(sock, answer, keep_alive)) co_return;
  }
  peer::close_socket(sock);
}

}  // namespace
}  // namespace fake_vantle

using namespace fake_vantle;

// Names are compared without regard to case, and the first of several equal headers is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Returns the first match, comparing the decoded key. For "/x?code=a%20b&flag", "code" gives "a
// b", "flag" gives an empty string and any other name gives nothing.
std::optional<std::string> RecordedRequest::query(std::string_view name) const {
  std::string_view t = target;
  std::size_t q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    std::size_t eq = item.find('=');
    std::string key = percent_decode(item.substr(0, eq));
    if (key == name) {
      return eq == std::string_view::npos ? std::string{} : percent_decode(item.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// The io_context is held by pointer so that stop() can destroy it early. It is declared ahead of
// the acceptor, which must go first. `endpoint` is a copy, so the address can still be asked for
// after stop().
struct FakeVantle::Server {
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint endpoint;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

FakeVantle::FakeVantle(FakeVantleOptions options)
    : state_(std::make_shared<State>(options)), server_(std::make_unique<Server>()) {
  server_->acceptor.emplace(peer::listen_tcp(*server_->ioc, options.address, options.port));
  server_->endpoint = server_->acceptor->local_endpoint();
  peer::ConnectionHandler handler = [st = state_](tcp::socket socket,
                                                  std::uint64_t n) -> awaitable<void> {
    const bool accept_only = st->with([&] {
      // With several threads, handlers may start out of order; the maximum keeps the highest
      // connection number seen.
      st->connections = std::max(st->connections, n);
      return st->accept_only;
    });
    co_await serve_connection(st, std::move(socket), n, accept_only);
  };
  // Queued before the threads start, because run() returns at once when there is no work.
  asio::co_spawn(*server_->ioc, peer::accept_connections(*server_->acceptor, std::move(handler)),
                 asio::detached);
  // At least one thread, or nothing would be served.
  std::size_t threads = std::max<std::size_t>(1, options.threads);
  for (std::size_t i = 0; i < threads; ++i) {
    server_->threads.emplace_back([ioc = server_->ioc.get()] { ioc->run(); });
  }
}

FakeVantle::~FakeVantle() {
  stop();
}

// A second caller waits in call_once until the first is through. It must not be called from a
// server thread, such as in the upload observer, because that thread would join itself.
void FakeVantle::stop() {
  std::call_once(server_->stopped, [this] {
    server_->ioc->stop();
    for (auto& t : server_->threads) t.join();
    server_->acceptor.reset();
    // Destroying the pending tasks closes every socket they hold: connected clients see the end.
    server_->ioc.reset();
  });
}

std::uint16_t FakeVantle::port() const {
  return server_->endpoint.port();
}

// IPv6 addresses get brackets to set the port apart, as in "[::1]:8080".
std::string FakeVantle::address_text() const {
  const auto& ep = server_->endpoint;
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string FakeVantle::base_url() const {
  return "http://" + address_text();
}

void FakeVantle::script(std::string method, std::string path, ScriptedAnswer answer) {
  state_->with([&] { state_->script_for(method, path).lasting = std::move(answer); });
}

void FakeVantle::script_once(std::string method, std::string path, ScriptedAnswer answer) {
  state_->with([&] { state_->script_for(method, path).once.push_back(std::move(answer)); });
}

// Removes the lasting answer for this method and path together with the queued single ones.
void FakeVantle::clear_script(std::string method, std::string path) {
  state_->with([&] {
    std::erase_if(state_->scripts,
                  [&](const State::Script& s) { return s.method == method && s.path == path; });
  });
}

void FakeVantle::clear_scripts() {
  state_->with([&] { state_->scripts.clear(); });
}

// Read once when a connection starts, so connections already being served keep going.
void FakeVantle::set_accept_only(bool on) {
  state_->with([&] { state_->accept_only = on; });
}

void FakeVantle::set_info(FakeVantleInfo info) {
  state_->with([&] {
    state_->info = std::move(info);
    // The raw body wins over `info`, so it has to be dropped for the new values to show.
    state_->info_body.reset();
  });
}

void FakeVantle::set_info_body(std::optional<std::string> raw) {
  state_->with([&] { state_->info_body = std::move(raw); });
}

// Replaces the whole list, including tokens added by pairing. Open connections feel it at their
// next request that needs a token.
void FakeVantle::set_tokens(std::vector<std::string> tokens) {
  state_->with([&] { state_->tokens = std::move(tokens); });
}

void FakeVantle::add_token(std::string token) {
  state_->with([&] { state_->tokens.push_back(std::move(token)); });
}

void FakeVantle::set_unauthorized_answer(unsigned status, std::string body) {
  state_->with([&] {
    state_->unauthorized_status = status;
    state_->unauthorized_body = std::move(body);
  });
}

void FakeVantle::set_apps_body(std::string raw) {
  state_->with([&] { state_->apps_body = std::move(raw); });
}

void FakeVantle::set_apps(const std::vector<FakeVantleApp>& apps) {
  // Made an array explicitly, so that an empty list is sent as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : apps) {
    nlohmann::ordered_json j;
    j["id"] = a.id;
    j["name"] = a.name;
    if (a.package_name) j["packageName"] = *a.package_name;
    if (a.kind) j["kind"] = *a.kind;
    if (a.version_name) j["versionName"] = *a.version_name;
    if (a.version_code) j["versionCode"] = *a.version_code;
    if (a.running) j["running"] = *a.running;
    list.push_back(std::move(j));
  }
  set_apps_body(dump(list));
}

void FakeVantle::set_upload_answer(unsigned status, std::string body) {
  state_->with([&] { state_->upload_answer = std::pair(status, std::move(body)); });
}

void FakeVantle::set_pair_token(std::string token) {
  state_->with([&] { state_->pair_token = std::move(token); });
}

void FakeVantle::set_pairing_code(std::optional<std::string> code) {
  state_->with([&] { state_->pairing_code = std::move(code); });
}

void FakeVantle::set_pairing_window_open(bool open) {
  state_->with([&] { state_->pairing_window_open = open; });
}

void FakeVantle::set_approval_delay(std::chrono::milliseconds delay) {
  state_->with([&] { state_->approval_delay = delay; });
}

void FakeVantle::set_log_script(std::vector<LogStep> steps) {
  state_->with([&] { state_->log_steps = std::move(steps); });
}

std::vector<RecordedRequest> FakeVantle::requests() const {
  return state_->with([&] { return state_->requests; });
}

std::size_t FakeVantle::request_count() const {
  return state_->with([&] { return state_->requests.size(); });
}

// Searches from the newest back. The path is compared without its query, and the request found may
// still be receiving its body.
std::optional<RecordedRequest> FakeVantle::last_request(std::string_view method,
                                                        std::string_view path) const {
  return state_->with([&]() -> std::optional<RecordedRequest> {
    for (auto it = state_->requests.rbegin(); it != state_->requests.rend(); ++it) {
      if (it->method == method && it->path == path) return *it;
    }
    return std::nullopt;
  });
}

bool FakeVantle::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    // The size check also keeps `begin() + n` in range. Only the first n records matter: flags of
    // true, true, false satisfy n = 2.
    if (state_->requests.size() < n) return false;
    return std::all_of(state_->settled.begin(), state_->settled.begin() + n,
                       [](bool b) { return b; });
  });
}

std::uint64_t FakeVantle::connection_count() const {
  return state_->with([&] { return state_->connections; });
}

std::optional<UploadRecord> FakeVantle::last_upload() const {
  return state_->with([&] { return state_->upload; });
}

// An upload that has already ended satisfies this at once; clear_records() beforehand makes it
// wait for the next one.
bool FakeVantle::wait_for_upload(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout,
                             [&] { return state_->upload.has_value() && state_->upload_settled; });
}

void FakeVantle::on_upload(std::function<void(const UploadRecord&)> observer) {
  state_->with([&] { state_->upload_observer = std::move(observer); });
}

std::vector<LogSession> FakeVantle::log_sessions() const {
  return state_->with([&] { return state_->logs; });
}

bool FakeVantle::wait_for_log_sessions(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    // Counts sessions that have ended; one still open does not help to reach n.
    return std::count_if(state_->logs.begin(), state_->logs.end(), [](const LogSession& l) {
             return l.ended;
           }) >= static_cast<std::ptrdiff_t>(n);
  });
}

// Moving on the generation and the upload id cuts off requests still in progress, so their late
// results do not land in the fresh records. Scripts, tokens and the connection count stay.
void FakeVantle::clear_records() {
  state_->with([&] {
    ++state_->generation;
    state_->requests.clear();
    state_->settled.clear();
    state_->upload.reset();
    state_->upload_settled = false;
    ++state_->upload_id;
    state_->logs.clear();
  });
}

}  // namespace quorvel::testing
