#include "fake_vantle.hpp"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "text/ascii.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kPartHeaderLimit = 64 * 1024;

using platform::text::ascii_iequals;
using platform::text::ascii_istarts_with;

std::string_view trim(std::string_view s) {
  return platform::text::trim_ascii(s, platform::text::kBlanks);
}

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

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_json(std::string_view error, std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["message"] = message;
  return dump(j);
}

// The value of one parameter of a header such as Content-Type or Content-Disposition
// ("name=value" or name="quoted \"value\"").
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    std::string val;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        val.push_back(value[j++]);
      }
      j = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      val = std::string(trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
      j = end;
    }
    if (ascii_iequals(key, name)) return val;
    i = j;
  }
  return std::nullopt;
}

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* p, std::size_t n) {
    if (n > 0) EVP_DigestUpdate(ctx_, p, n);
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return to_hex(md, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Reads a multipart/form-data body as it streams past: only the part headers and a carry shorter
// than the delimiter are ever held; part contents are hashed and counted.
class MultipartSink {
 public:
  MultipartSink(std::string boundary, bool hash)
      : delim_("\r\n--" + boundary), hash_(hash), pending_("\r\n") {}

  void feed(const char* p, std::size_t n) {
    if (state_ == St::Failed || state_ == St::Epilogue) return;
    pending_.append(p, n);
    run();
    pending_.erase(0, pos_);
    pos_ = 0;
  }

  void finish(UploadRecord& rec) {
    if (state_ == St::Failed) {
      rec.error = error_;
    } else if (state_ != St::Epilogue) {
      rec.error = "the body ended before the closing delimiter";
    }
    rec.complete = state_ == St::Epilogue;
    rec.parts = std::move(parts_);
  }

 private:
  enum class St { Preamble, AfterDelimiter, Headers, Body, Epilogue, Failed };

  void fail(std::string why) {
    state_ = St::Failed;
    error_ = std::move(why);
  }

  void run() {
    for (;;) {
      switch (state_) {
        case St::Preamble:
        case St::Body:
          if (!scan_content()) return;
          break;
        case St::AfterDelimiter:
          if (!after_delimiter()) return;
          break;
        case St::Headers:
          if (!read_headers()) return;
          break;
        case St::Epilogue:
        case St::Failed:
          return;
      }
    }
  }

  bool scan_content() {
    const char* base = pending_.data() + pos_;
    std::size_t avail = pending_.size() - pos_;
    const void* hit = memmem(base, avail, delim_.data(), delim_.size());
    if (hit == nullptr) {
      std::size_t keep = std::min(avail, delim_.size() - 1);
      consume_content(base, avail - keep);
      pos_ += avail - keep;
      return false;
    }
    std::size_t at = static_cast<const char*>(hit) - base;
    consume_content(base, at);
    pos_ += at + delim_.size();
    if (state_ == St::Body) end_part();
    state_ = St::AfterDelimiter;
    return true;
  }

  void consume_content(const char* p, std::size_t n) {
    if (state_ != St::Body || n == 0) return;
    parts_.back().size += n;
    if (sha_) sha_->update(p, n);
  }

  void end_part() {
    if (sha_) parts_.back().sha256 = sha_->hex();
    sha_.reset();
  }

  bool after_delimiter() {
    // Transport padding (blanks) may follow a delimiter before its line end.
    while (pos_ < pending_.size() && (pending_[pos_] == ' ' || pending_[pos_] == '\t')) ++pos_;
    if (pending_.size() - pos_ < 2) return false;
    std::string_view two(pending_.data() + pos_, 2);
    if (two == "--") {
      state_ = St::Epilogue;
      pos_ = pending_.size();
      return false;
    }
    if (two != "\r\n") {
      fail("a boundary inside the content, or a malformed delimiter line");
      return false;
    }
    pos_ += 2;
    parts_.emplace_back();
    state_ = St::Headers;
    return true;
  }

  bool read_headers() {
    std::string_view rest(pending_.data() + pos_, pending_.size() - pos_);
    std::size_t end = 0;
    if (rest.starts_with("\r\n")) {
      end = 0;
    } else {
      std::size_t f = rest.find("\r\n\r\n");
      if (f == std::string_view::npos) {
        if (rest.size() > kPartHeaderLimit) fail("part headers too large");
        return false;
      }
      end = f + 2;
    }
    parse_part_headers(rest.substr(0, end));
    pos_ += end + 2;
    state_ = St::Body;
    if (hash_) sha_.emplace();
    if (!hash_) parts_.back().sha256.clear();
    return true;
  }

  void parse_part_headers(std::string_view block) {
    UploadPart& part = parts_.back();
    while (!block.empty()) {
      std::size_t eol = block.find("\r\n");
      std::string_view line = block.substr(0, eol);
      block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string value(trim(line.substr(colon + 1)));
      if (ascii_iequals(name, "Content-Disposition")) {
        part.name = header_param(value, "name").value_or("");
        part.file_name = header_param(value, "filename");
      } else if (ascii_iequals(name, "Content-Type")) {
        part.content_type = value;
      }
      part.headers.emplace_back(std::move(name), std::move(value));
    }
  }

  std::string delim_;
  bool hash_;
  std::string pending_;
  std::size_t pos_ = 0;
  St state_ = St::Preamble;
  std::string error_;
  std::vector<UploadPart> parts_;
  std::optional<Sha256> sha_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value helpers of the public types.

ScriptedAnswer ScriptedAnswer::respond(unsigned status, std::string body, Headers headers) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}
ScriptedAnswer ScriptedAnswer::default_after(std::chrono::milliseconds delay) {
  ScriptedAnswer a;
  a.kind = Kind::Default;
  a.delay = delay;
  return a;
}
ScriptedAnswer ScriptedAnswer::stall() {
  ScriptedAnswer a;
  a.kind = Kind::Stall;
  return a;
}
ScriptedAnswer ScriptedAnswer::stall_unread() {
  ScriptedAnswer a;
  a.kind = Kind::StallUnread;
  return a;
}
ScriptedAnswer ScriptedAnswer::mid_body_close(unsigned status, std::string body,
                                              std::size_t partial) {
  ScriptedAnswer a;
  a.kind = Kind::MidBodyClose;
  a.status = status;
  a.body = std::move(body);
  a.partial_bytes = partial;
  return a;
}
ScriptedAnswer ScriptedAnswer::reset() {
  ScriptedAnswer a;
  a.kind = Kind::Reset;
  return a;
}
ScriptedAnswer ScriptedAnswer::close_no_answer() {
  ScriptedAnswer a;
  a.kind = Kind::CloseNoAnswer;
  return a;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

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

LogStep LogStep::text(std::string s) {
  LogStep st;
  st.kind = Kind::Text;
  st.data = std::move(s);
  return st;
}
LogStep LogStep::entry(std::string_view tag, std::string_view level, std::string_view message) {
  nlohmann::ordered_json j;
  j["tag"] = tag;
  j["level"] = level;
  j["timestamp"] = "01-01 12:00:00.000";
  j["message"] = message;
  j["raw"] = std::string(level) + "/" + std::string(tag) + ": " + std::string(message);
  return text(dump(j));
}
LogStep LogStep::binary(std::string s) {
  LogStep st;
  st.kind = Kind::Binary;
  st.data = std::move(s);
  return st;
}
LogStep LogStep::invalid_utf8_text(std::string bytes) {
  LogStep st;
  st.kind = Kind::InvalidUtf8Text;
  st.data = std::move(bytes);
  return st;
}
LogStep LogStep::oversized(std::size_t bytes) {
  LogStep st;
  st.kind = Kind::Oversized;
  st.size = bytes;
  return st;
}
LogStep LogStep::ping(std::string payload) {
  LogStep st;
  st.kind = Kind::Ping;
  st.data = std::move(payload);
  return st;
}
LogStep LogStep::wait(std::chrono::milliseconds d) {
  LogStep st;
  st.kind = Kind::Delay;
  st.delay = d;
  return st;
}
LogStep LogStep::close(std::uint16_t code, std::string reason) {
  LogStep st;
  st.kind = Kind::Close;
  st.code = code;
  st.data = std::move(reason);
  return st;
}
LogStep LogStep::close_no_code() {
  LogStep st;
  st.kind = Kind::CloseNoCode;
  return st;
}
LogStep LogStep::eof() {
  LogStep st;
  st.kind = Kind::Eof;
  return st;
}
LogStep LogStep::reset() {
  LogStep st;
  st.kind = Kind::Reset;
  return st;
}
LogStep LogStep::await_client_close(std::chrono::milliseconds limit) {
  LogStep st;
  st.kind = Kind::AwaitClientClose;
  st.delay = limit;
  return st;
}
LogStep LogStep::raw(std::string bytes) {
  LogStep st;
  st.kind = Kind::Raw;
  st.data = std::move(bytes);
  return st;
}

// ---------------------------------------------------------------------------------------------
// Shared state: configuration, scripts and records, behind one mutex held for a few statements.

struct FakeVantle::State {
  explicit State(const FakeVantleOptions& o)
      : info(o.info), tokens(o.tokens), hash_uploads(o.hash_uploads) {}

  mutable std::mutex mu;
  mutable std::condition_variable cv;

  // Configuration.
  FakeVantleInfo info;
  std::optional<std::string> info_body;
  std::vector<std::string> tokens;
  unsigned unauthorized_status = 401;
  std::string unauthorized_body = error_json("unauthorized", "token revoked");
  std::string apps_body = "[]";
  std::optional<std::pair<unsigned, std::string>> upload_answer;
  std::string pair_token{kFakeVantlePairedToken};
  std::optional<std::string> pairing_code;
  bool pairing_window_open = true;
  std::chrono::milliseconds approval_delay{0};
  std::vector<LogStep> log_steps;
  std::function<void(const UploadRecord&)> upload_observer;
  bool accept_only = false;
  bool hash_uploads = true;

  struct Script {
    std::string method;
    std::string path;
    std::deque<ScriptedAnswer> once;
    std::optional<ScriptedAnswer> lasting;
  };
  std::vector<Script> scripts;

  // Records. `generation` changes on clear so that a connection never writes into a record that
  // belongs to a newer round.
  std::uint64_t generation = 0;
  std::vector<RecordedRequest> requests;
  std::vector<bool> settled;
  std::uint64_t connections = 0;
  std::optional<UploadRecord> upload;
  bool upload_settled = false;
  std::uint64_t upload_id = 0;
  std::vector<LogSession> logs;

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu);
    return f();
  }

  Script& script_for(const std::string& method, const std::string& path) {
    for (auto& s : scripts) {
      if (s.method == method && s.path == path) return s;
    }
    scripts.push_back(Script{method, path, {}, {}});
    return scripts.back();
  }

  // A scripted answer for the route, exact paths first, then prefix patterns.
  std::optional<ScriptedAnswer> take_script(std::string_view method, std::string_view path) {
    std::lock_guard lock(mu);
    auto take = [](Script& s) -> std::optional<ScriptedAnswer> {
      if (!s.once.empty()) {
        ScriptedAnswer a = std::move(s.once.front());
        s.once.pop_front();
        return a;
      }
      return s.lasting;
    };
    for (auto& s : scripts) {
      if (s.method == method && s.path == path) {
        if (auto a = take(s)) return a;
      }
    }
    for (auto& s : scripts) {
      if (s.method == method && s.path.ends_with('*') &&
          path.starts_with(std::string_view(s.path).substr(0, s.path.size() - 1))) {
        if (auto a = take(s)) return a;
      }
    }
    return std::nullopt;
  }

  bool token_accepted(std::string_view token) const {
    std::lock_guard lock(mu);
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
  }
};

// A handle on one record that stays valid across clear_records (writes to a cleared round are
// dropped).
struct RecordRef {
  std::uint64_t generation = 0;
  std::size_t index = 0;
};

struct FakeVantle::Server {
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  tcp::endpoint endpoint;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

namespace {

using State = FakeVantle::State;

struct Answer {
  unsigned status = 200;
  Headers headers;
  std::string body;
  bool chunked = false;
};

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// Waits until the fake stops (the io_context is destroyed with this frame in it).
awaitable<void> hold_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(kTuple);
}

void abort_socket(tcp::socket& s) {
  beast::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

void close_socket(tcp::socket& s) {
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  s.close(ec);
}

// Reads and drops whatever the peer still sends until it closes, so that closing afterwards
// sends a FIN rather than an RST.
awaitable<void> drain_until_eof(tcp::socket& s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
  }
}

std::string serialize_head(const Answer& a, std::size_t content_length) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(a.status))) +
                    "\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
  return out;
}

Answer json_answer(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

void add_content_type(Headers& headers, const std::string& body) {
  if (body.empty()) return;
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, "Content-Type")) return;
  }
  headers.emplace_back("Content-Type", "application/json");
}

awaitable<beast::error_code> write_answer(tcp::socket& s, Answer a, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
  add_content_type(a.headers, a.body);
  bool framed = false;
  for (const auto& [k, v] : a.headers) {
    if (ascii_iequals(k, "Content-Length") || ascii_iequals(k, "Transfer-Encoding")) framed = true;
    res.insert(k, v);
  }
  res.body() = std::move(a.body);
  if (!keep_alive) res.set(http::field::connection, "close");
  if (a.chunked) {
    res.chunked(true);
  } else if (!framed) {
    res.content_length(res.body().size());
  }
  auto [ec, n] = co_await http::async_write(s, res, kTuple);
  co_return ec;
}

std::string info_json(const FakeVantleInfo& info) {
  nlohmann::ordered_json j;
  j["capabilities"] = info.capabilities;
  if (info.model) j["model"] = *info.model;
  if (info.name) j["name"] = *info.name;
  if (info.os) j["os"] = *info.os;
  return dump(j);
}

bool bearer_ok(State& st, const RecordedRequest& req) {
  auto auth = req.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return false;
  return st.token_accepted(std::string_view(*auth).substr(7));
}

Answer unauthorized(State& st) {
  return st.with([&] { return json_answer(st.unauthorized_status, st.unauthorized_body); });
}

std::optional<std::string> json_string_member(const std::string& body, const char* name) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// How a Vantle would answer, when no script says otherwise.
awaitable<Answer> default_answer(std::shared_ptr<State> st, const RecordedRequest& req,
                                 const std::optional<UploadRecord>& upload) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "GET" && p == "/vantle/info") {
    co_return st->with(
        [&] { return json_answer(200, st->info_body.value_or(info_json(st->info))); });
  }
  if (m == "GET" && p == "/v1/apps") {
    if (!bearer_ok(*st, req)) co_return unauthorized(*st);
    co_return st->with([&] { return json_answer(200, st->apps_body); });
  }
  if (m == "POST" && p == "/v1/apps") {
    if (!bearer_ok(*st, req)) co_return unauthorized(*st);
    if (auto fixed = st->with([&] { return st->upload_answer; })) {
      co_return json_answer(fixed->first, fixed->second);
    }
    const UploadPart* file = nullptr;
    if (upload && upload->complete) {
      for (const auto& part : upload->parts) {
        if (part.name == "file") file = &part;
      }
    }
    if (file == nullptr) {
      co_return json_answer(400, error_json("bad_request", "no file part in the upload"));
    }
    nlohmann::ordered_json j;
    j["packageName"] = "com.example.game";
    j["appId"] = "app-1";
    j["message"] = "installed";
    j["size"] = file->size;
    j["sha256"] = file->sha256;
    co_return json_answer(200, dump(j));
  }
  if (p.starts_with("/v1/apps/")) {
    std::string_view rest = std::string_view(p).substr(9);
    std::size_t slash = rest.find('/');
    bool action = slash != std::string_view::npos &&
                  (rest.substr(slash) == "/launch" || rest.substr(slash) == "/stop");
    bool known = (m == "POST" && action && slash > 0) ||
                 (m == "DELETE" && slash == std::string_view::npos && !rest.empty());
    if (known) {
      if (!bearer_ok(*st, req)) co_return unauthorized(*st);
      co_return json_answer(200, R"({"ok":true})");
    }
  }
  if (m == "POST" && (p == "/v1/pair" || p == "/v1/pair/request")) {
    auto [open, code, token, delay] = st->with([&] {
      return std::tuple(st->pairing_window_open, st->pairing_code, st->pair_token,
                        st->approval_delay);
    });
    if (!open) {
      co_return json_answer(409, error_json("not_pairing", "the pairing window is not open"));
    }
    if (p == "/v1/pair" && code && json_string_member(req.body, "code") != code) {
      co_return json_answer(403, error_json("bad_code", "wrong code"));
    }
    if (p == "/v1/pair/request") co_await sleep_for(delay);
    st->with([&] {
      if (std::find(st->tokens.begin(), st->tokens.end(), token) == st->tokens.end()) {
        st->tokens.push_back(token);
      }
    });
    nlohmann::ordered_json j;
    j["token"] = token;
    j["id"] = 1;
    co_return json_answer(200, dump(j));
  }
  if (m == "GET" && p == "/v1/logs") {
    co_return json_answer(426, error_json("upgrade_required", "this endpoint is a WebSocket"));
  }
  co_return json_answer(404, error_json("not_found", "no such endpoint"));
}

RecordRef add_request(State& st, RecordedRequest rec, bool settled) {
  std::lock_guard lock(st.mu);
  st.requests.push_back(std::move(rec));
  st.settled.push_back(settled);
  st.cv.notify_all();
  return RecordRef{st.generation, st.requests.size() - 1};
}

template <class F>
void update_request(State& st, RecordRef ref, F&& f) {
  {
    std::lock_guard lock(st.mu);
    if (ref.generation != st.generation || ref.index >= st.requests.size()) return;
    f(st.requests[ref.index]);
    st.settled[ref.index] = true;
  }
  st.cv.notify_all();
}

template <class F>
void update_log(State& st, RecordRef ref, F&& f) {
  {
    std::lock_guard lock(st.mu);
    if (ref.generation != st.generation || ref.index >= st.logs.size()) return;
    f(st.logs[ref.index]);
  }
  st.cv.notify_all();
}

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
  if (head.is_done()) co_return true;
  if (!head.chunked() && head.content_length()) {
    std::uint64_t left = *head.content_length();
    std::size_t from_buf = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    body.take(static_cast<const char*>(buf.data().data()), from_buf);
    buf.consume(from_buf);
    left -= from_buf;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk.data(), want), kTuple);
      body.take(chunk.data(), n);
      left -= n;
      if (ec) co_return false;
    }
    co_return true;
  }
  http::request_parser<http::buffer_body> parser{std::move(head)};
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(s, buf, parser, kTuple);
    std::size_t got = chunk.size() - parser.get().body().size;
    body.take(chunk.data(), got);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  co_return true;
}

// ---------------------------------------------------------------------------------------------
// The log WebSocket.

using WsStream = websocket::stream<tcp::socket>;

void record_client_close(State& st, RecordRef ref, const WsStream& ws) {
  websocket::close_reason cr = ws.reason();
  update_log(st, ref, [&](LogSession& l) {
    l.client_close_received = true;
    if (cr.code != websocket::close_code::none) l.client_close_code = cr.code;
    l.client_close_reason = std::string(cr.reason.data(), cr.reason.size());
  });
}

// Reads until the client's Close frame or the end of the connection; `limit` closes the socket
// when it passes first.
awaitable<void> await_client_close(std::shared_ptr<State> st, RecordRef ref,
                                   std::shared_ptr<WsStream> ws,
                                   std::optional<std::chrono::milliseconds> limit) {
  auto done = std::make_shared<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  if (limit) {
    asio::co_spawn(
        ex,
        [ws, done, d = *limit]() -> awaitable<void> {
          co_await sleep_for(d);
          if (!*done) {
            beast::error_code ec;
            ws->next_layer().close(ec);
          }
        },
        asio::detached);
  }
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buf, kTuple);
    if (ec == websocket::error::closed) {
      record_client_close(*st, ref, *ws);
      break;
    }
    if (ec) break;
    buf.consume(buf.size());
    update_log(*st, ref, [](LogSession& l) { ++l.messages_received; });
  }
  *done = true;
}

std::string oversized_payload(std::size_t size) {
  std::string head = R"({"tag":"Big","message":")";
  std::string tail = R"("})";
  if (size <= head.size() + tail.size()) return std::string(size, 'x');
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Plays one step. False when the connection is over.
awaitable<bool> play_step(std::shared_ptr<State> st, RecordRef ref, std::shared_ptr<WsStream> ws,
                          const LogStep& step) {
  beast::error_code ec;
  std::size_t n = 0;
  switch (step.kind) {
    case LogStep::Kind::Text:
    case LogStep::Kind::InvalidUtf8Text:
    case LogStep::Kind::Binary:
      // Beast checks UTF-8 only on what it reads, so an invalid text payload goes out as given.
      ws->text(step.kind != LogStep::Kind::Binary);
      std::tie(ec, n) = co_await ws->async_write(asio::buffer(step.data), kTuple);
      co_return !ec;
    case LogStep::Kind::Oversized: {
      std::string payload = oversized_payload(step.size);
      ws->text(true);
      std::tie(ec, n) = co_await ws->async_write(asio::buffer(payload), kTuple);
      co_return !ec;
    }
    case LogStep::Kind::Ping: {
      websocket::ping_data pd;
      pd.assign(step.data.data(), std::min<std::size_t>(step.data.size(), pd.max_size()));
      std::tie(ec) = co_await ws->async_ping(pd, kTuple);
      co_return !ec;
    }
    case LogStep::Kind::Delay:
      co_await sleep_for(step.delay);
      co_return true;
    case LogStep::Kind::Close:
    case LogStep::Kind::CloseNoCode: {
      websocket::close_reason cr;
      if (step.kind == LogStep::Kind::Close) {
        cr.code = step.code;
        cr.reason = step.data;
      }
      std::tie(ec) = co_await ws->async_close(cr, kTuple);
      // The close handshake completes when the client's Close frame arrives.
      if (!ec) record_client_close(*st, ref, *ws);
      co_return false;
    }
    case LogStep::Kind::Eof: {
      ws->next_layer().shutdown(tcp::socket::shutdown_send, ec);
      co_await drain_until_eof(ws->next_layer());
      ws->next_layer().close(ec);
      co_return false;
    }
    case LogStep::Kind::Reset:
      abort_socket(ws->next_layer());
      co_return false;
    case LogStep::Kind::AwaitClientClose:
      co_await await_client_close(st, ref, ws, step.delay);
      co_return false;
    case LogStep::Kind::Raw:
      std::tie(ec, n) =
          co_await asio::async_write(ws->next_layer(), asio::buffer(step.data), kTuple);
      co_return !ec;
  }
  co_return false;
}

awaitable<void> serve_log(std::shared_ptr<State> st, tcp::socket sock,
                          http::request<http::empty_body> req, RecordRef req_ref) {
  RecordRef ref = st->with([&] {
    LogSession l;
    l.target = std::string(req.target());
    st->logs.push_back(std::move(l));
    return RecordRef{st->generation, st->logs.size() - 1};
  });
  update_request(*st, req_ref, [](RecordedRequest&) {});
  auto end = [&] { update_log(*st, ref, [](LogSession& l) { l.ended = true; }); };

  RecordedRequest probe;
  probe.target = std::string(req.target());
  auto token = probe.query("token");
  if (!token || !st->token_accepted(*token)) {
    (void)co_await write_answer(sock, unauthorized(*st), false);
    close_socket(sock);
    end();
    co_return;
  }

  auto ws = std::make_shared<WsStream>(std::move(sock));
  ws->auto_fragment(false);
  ws->read_message_max(64 * 1024 * 1024);
  auto [ec] = co_await ws->async_accept(req, kTuple);
  if (ec) {
    end();
    co_return;
  }
  update_log(*st, ref, [](LogSession& l) { l.accepted = true; });

  auto steps = st->with([&] { return st->log_steps; });
  bool open = true;
  for (const auto& step : steps) {
    open = co_await play_step(st, ref, ws, step);
    update_log(*st, ref, [](LogSession& l) { ++l.steps_played; });
    if (!open) break;
  }
  if (open) co_await await_client_close(st, ref, ws, std::nullopt);
  beast::error_code ignored;
  ws->next_layer().close(ignored);
  end();
}

// ---------------------------------------------------------------------------------------------
// One HTTP connection.

awaitable<void> act(std::shared_ptr<State> st, tcp::socket& sock, const ScriptedAnswer& script,
                    const RecordedRequest& rec, const std::optional<UploadRecord>& upload,
                    bool keep_alive, bool& open) {
  co_await sleep_for(script.delay);
  open = false;
  switch (script.kind) {
    case ScriptedAnswer::Kind::Respond:
    case ScriptedAnswer::Kind::Default: {
      Answer a;
      if (script.kind == ScriptedAnswer::Kind::Default) {
        a = co_await default_answer(st, rec, upload);
      } else {
        a = Answer{script.status, script.headers, script.body, script.chunked};
      }
      auto ec = co_await write_answer(sock, std::move(a), keep_alive);
      open = !ec && keep_alive;
      if (!open) close_socket(sock);
      co_return;
    }
    case ScriptedAnswer::Kind::Stall:
      co_await drain_until_eof(sock);
      close_socket(sock);
      co_return;
    case ScriptedAnswer::Kind::StallUnread:
      co_await hold_forever();
      co_return;
    case ScriptedAnswer::Kind::MidBodyClose: {
      Answer a{script.status, script.headers, script.body, false};
      add_content_type(a.headers, a.body);
      std::string wire = serialize_head(a, a.body.size());
      std::size_t partial = std::min(script.partial_bytes, a.body.empty() ? 0 : a.body.size() - 1);
      wire.append(a.body, 0, partial);
      (void)co_await asio::async_write(sock, asio::buffer(wire), kTuple);
      close_socket(sock);
      co_return;
    }
    case ScriptedAnswer::Kind::Reset:
      abort_socket(sock);
      co_return;
    case ScriptedAnswer::Kind::CloseNoAnswer:
      close_socket(sock);
      co_return;
  }
}

awaitable<void> serve_connection(std::shared_ptr<State> st, tcp::socket sock,
                                 std::uint64_t connection, bool accept_only) {
  if (accept_only) {
    co_await hold_forever();
    co_return;
  }
  beast::flat_buffer buf;
  std::vector<char> chunk;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(64 * 1024);
    head.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(sock, buf, head, kTuple);
    if (ec) break;

    RecordedRequest rec = record_of(head, connection);
    bool keep_alive = head.get().keep_alive();
    auto script = st->take_script(rec.method, rec.path);
    bool unread = script && script->kind == ScriptedAnswer::Kind::StallUnread;
    RecordRef ref = add_request(*st, rec, unread);

    if (rec.websocket && rec.method == "GET" && rec.path == "/v1/logs" && !script) {
      co_await serve_log(st, std::move(sock), head.release(), ref);
      co_return;
    }
    if (unread) {
      co_await hold_forever();
      co_return;
    }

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
      if (upload->boundary.empty()) {
        upload->error = "no boundary in the Content-Type";
      } else if (!whole) {
        upload->error = "the connection ended inside the body";
      }
      if (!upload->error.empty()) upload->complete = false;
      std::function<void(const UploadRecord&)> observer;
      {
        std::lock_guard lock(st->mu);
        if (st->upload_id == upload_id) {
          st->upload = upload;
          st->upload_settled = true;
        }
        observer = st->upload_observer;
      }
      st->cv.notify_all();
      if (observer) observer(*upload);
    }
    rec.body = std::move(body.kept);
    rec.body_size = body.size;
    rec.body_complete = whole;
    update_request(*st, ref, [&](RecordedRequest& r) {
      r.body = rec.body;
      r.body_size = rec.body_size;
      r.body_complete = whole;
    });
    if (!whole) break;

    bool open = false;
    co_await act(st, sock, script.value_or(ScriptedAnswer::default_after({})), rec, upload,
                 keep_alive, open);
    if (!open) co_return;
  }
  close_socket(sock);
}

awaitable<void> guarded(awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    // A fake's connection that fails only ends that connection.
  }
}

awaitable<void> accept_loop(std::shared_ptr<State> st, tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, accepted] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      co_await sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto [n, accept_only] = st->with([&] { return std::pair(++st->connections, st->accept_only); });
    // Every handler of one connection runs on its own strand.
    tcp::socket sock(std::move(accepted));
    auto ex = sock.get_executor();
    asio::co_spawn(ex, guarded(serve_connection(st, std::move(sock), n, accept_only)),
                   asio::detached);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FakeVantle::FakeVantle(FakeVantleOptions options)
    : state_(std::make_shared<State>(options)), server_(std::make_unique<Server>()) {
  auto address = asio::ip::make_address(options.address);
  tcp::endpoint ep(address, options.port);
  tcp::acceptor acceptor(*server_->ioc);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(asio::socket_base::max_listen_connections);
  server_->endpoint = acceptor.local_endpoint();
  asio::co_spawn(*server_->ioc, guarded(accept_loop(state_, std::move(acceptor))), asio::detached);
  std::size_t threads = std::max<std::size_t>(1, options.threads);
  for (std::size_t i = 0; i < threads; ++i) {
    server_->threads.emplace_back([ioc = server_->ioc.get()] { ioc->run(); });
  }
}

FakeVantle::~FakeVantle() {
  stop();
}

void FakeVantle::stop() {
  std::call_once(server_->stopped, [this] {
    server_->ioc->stop();
    for (auto& t : server_->threads) t.join();
    // Destroying the pending tasks closes every socket they hold: connected clients see the end.
    server_->ioc.reset();
  });
}

std::uint16_t FakeVantle::port() const {
  return server_->endpoint.port();
}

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

void FakeVantle::clear_script(std::string method, std::string path) {
  state_->with([&] {
    std::erase_if(state_->scripts,
                  [&](const State::Script& s) { return s.method == method && s.path == path; });
  });
}

void FakeVantle::clear_scripts() {
  state_->with([&] { state_->scripts.clear(); });
}

void FakeVantle::set_accept_only(bool on) {
  state_->with([&] { state_->accept_only = on; });
}

void FakeVantle::set_info(FakeVantleInfo info) {
  state_->with([&] {
    state_->info = std::move(info);
    state_->info_body.reset();
  });
}

void FakeVantle::set_info_body(std::optional<std::string> raw) {
  state_->with([&] { state_->info_body = std::move(raw); });
}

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
    return std::count_if(state_->logs.begin(), state_->logs.end(), [](const LogSession& l) {
             return l.ended;
           }) >= static_cast<std::ptrdiff_t>(n);
  });
}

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
