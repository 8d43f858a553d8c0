// Internal to the fake Vantle: its shared state and records, and what its server
// (fake_vantle.cpp), its multipart reader (fake_vantle_multipart.cpp) and its log stream
// (fake_vantle_log_stream.cpp) share.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "fake_vantle.hpp"
#include "listener.hpp"
#include "text/ascii.hpp"

namespace quorvel::testing {

namespace fake_vantle {

// Compact JSON; invalid UTF-8 is replaced.
std::string dump(const nlohmann::ordered_json& j);
// {"error": error, "message": message}
std::string error_json(std::string_view error, std::string_view message);
std::string_view trim(std::string_view s);

}  // namespace fake_vantle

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
  std::string unauthorized_body = fake_vantle::error_json("unauthorized", "token revoked");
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

namespace fake_vantle {

using State = FakeVantle::State;
using peer::tcp;

inline constexpr std::size_t kPartHeaderLimit = 64 * 1024;
using boost::asio::awaitable;

// A handle on one record that stays valid across clear_records (writes to a cleared round are
// dropped).
struct RecordRef {
  std::uint64_t generation = 0;
  std::size_t index = 0;
};

ScriptedAnswer unauthorized(State& st);

RecordRef add_request(State& st, RecordedRequest rec, bool settled);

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

// The value of one parameter of a header such as Content-Type or Content-Disposition
// ("name=value" or name="quoted \"value\"").
std::optional<std::string> header_param(std::string_view value, std::string_view name);

// Reads a multipart/form-data body as it streams past: only the part headers and a carry shorter
// than the delimiter are ever held; part contents are hashed and counted.
class MultipartSink {
 public:
  MultipartSink(std::string boundary, bool hash);

  void feed(const char* p, std::size_t n);
  // Writes the parts, and why the body could not be read if it could not, into `rec`.
  void finish(UploadRecord& rec);

 private:
  enum class St { Preamble, AfterDelimiter, Headers, Body, Epilogue, Failed };

  void fail(std::string why);
  void run();
  bool scan_content();
  void consume_content(const char* p, std::size_t n);
  void end_part();
  bool after_delimiter();
  bool read_headers();
  void parse_part_headers(std::string_view block);

  std::string delim_;
  bool hash_;
  std::string pending_;
  std::size_t pos_ = 0;
  St state_ = St::Preamble;
  std::string error_;
  std::vector<UploadPart> parts_;
  std::optional<platform::crypto::Sha256> sha_;
};

// Plays the log stream for an upgrade request on GET "/v1/logs" (the request is recorded at
// `request`).
awaitable<void> serve_log(std::shared_ptr<State> st, tcp::socket sock,
                          boost::beast::http::request<boost::beast::http::empty_body> req,
                          RecordRef request);

}  // namespace fake_vantle
}  // namespace quorvel::testing
