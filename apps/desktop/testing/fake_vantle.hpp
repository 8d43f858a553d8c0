// A scripted stand-in for a Vantle on a loopback address: its HTTP API and its log WebSocket.
//
// Built directly on Boost.Beast (never on our own client code) so that a fault in the client
// cannot hide behind a matching fault in the fake. Every request is recorded as received (raw
// target, headers in order with their case, body), and every route can be scripted to answer
// anything, late, half or never.
//
// Threads: the server runs on its own io_context thread(s). Every public member may be called from
// any thread; accessors return copies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scripted_answer.hpp"

namespace quorvel::testing {

// What GET "/vantle/info" reports. Absent optionals are left out of the JSON object.
struct FakeVantleInfo {
  std::vector<std::string> capabilities{"apps", "logs", "install"};
  std::optional<std::string> model{"VT-100"};
  std::optional<std::string> name{"Test Vantle"};
  std::optional<std::string> os{"VantleOS 3"};
};

// One app of GET "/v1/apps" when the list is given as values rather than as raw JSON text.
// Written as {"id","name","packageName","kind","versionName","versionCode","running"}, absent
// optionals left out.
struct FakeVantleApp {
  std::string id;
  std::string name;
  std::optional<std::string> package_name;
  std::optional<std::string> kind;
  std::optional<std::string> version_name;
  std::optional<std::int64_t> version_code;
  std::optional<bool> running;
};

// The token every fake accepts unless told otherwise.
inline constexpr std::string_view kFakeVantleToken = "test-token";
// The token a successful pairing answers with by default (added to the accepted set on success).
inline constexpr std::string_view kFakeVantlePairedToken = "paired-token";

struct FakeVantleOptions {
  // Any address to bind: 127.0.0.1 (default), another loopback address such as 127.0.0.2 or ::1,
  // or a veth address inside a test's network namespace.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // io_context worker threads. Two keeps a long upload from holding up another connection.
  std::size_t threads = 2;
  FakeVantleInfo info;
  // Bearer tokens accepted on "/v1/apps*" and as the "token" query value of "/v1/logs".
  std::vector<std::string> tokens{std::string(kFakeVantleToken)};
  // Hash upload parts (SHA-256). Off only to take the fake's hashing out of a throughput figure.
  bool hash_uploads = true;
};

// One request as received.
struct RecordedRequest {
  std::uint64_t connection = 0;  // 1-based number of the accepted TCP connection it came on
  std::string method;
  std::string target;           // the exact bytes of the request line's target
  std::string path;             // the target without its query ("?..."), not decoded
  std::string version;          // "HTTP/1.1"
  Headers headers;              // every header, in order, names with their case as sent
  std::string body;             // the first kBodyCap bytes of the body
  std::uint64_t body_size = 0;  // every body byte received
  bool body_complete = false;   // the whole body (per its framing) arrived
  bool websocket = false;       // an Upgrade: websocket request

  static constexpr std::size_t kBodyCap = 1 << 20;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // The value of a query parameter, percent-decoded ("+" kept as is).
  std::optional<std::string> query(std::string_view name) const;
};

// One part of a multipart/form-data body, hashed on the fly.
struct UploadPart {
  std::string name;                      // Content-Disposition name
  std::optional<std::string> file_name;  // Content-Disposition filename
  std::optional<std::string> content_type;
  Headers headers;         // the part's own headers, as sent
  std::uint64_t size = 0;  // content bytes
  std::string sha256;      // 64 lower-case hex digits of the content
};

// The last multipart body received (on any route).
struct UploadRecord {
  std::string target;
  std::string content_type;  // the request's Content-Type header
  std::string boundary;
  std::vector<UploadPart> parts;
  std::uint64_t body_size = 0;
  bool complete = false;  // the closing delimiter arrived and the body ended
  std::string error;      // why the multipart body could not be read, if it could not
};

// One step of the log stream's script, played after a successful handshake.
struct LogStep {
  enum class Kind {
    Text,              // a text message with `data`
    Binary,            // a binary message with `data`
    InvalidUtf8Text,   // a text frame whose payload (`data`) is not UTF-8
    Oversized,         // one message (one frame) of `size` bytes of JSON-ish text
    Ping,              // a ping with `data` as its payload
    Delay,             // wait `delay`
    Close,             // a Close frame with `code` and `data` as reason, then wait for the answer
    CloseNoCode,       // a Close frame with an empty payload, then wait for the answer
    Eof,               // shut down the TCP sending side without a Close frame
    Reset,             // abort the connection with an RST
    AwaitClientClose,  // read until the client's Close frame (or the end, or `delay` passes)
    Raw,               // write `data` as raw bytes on the socket
  };
  Kind kind = Kind::Text;
  std::string data;
  std::uint16_t code = 1000;
  std::size_t size = 0;
  std::chrono::milliseconds delay{0};

  static LogStep text(std::string s);
  // A text message holding {"tag","level","timestamp","message","raw"} built from these.
  static LogStep entry(std::string_view tag, std::string_view level, std::string_view message);
  static LogStep binary(std::string s);
  static LogStep invalid_utf8_text(std::string bytes = "\xff\xfe{");
  static LogStep oversized(std::size_t bytes = 300 * 1024);
  static LogStep ping(std::string payload = {});
  static LogStep wait(std::chrono::milliseconds d);
  static LogStep close(std::uint16_t code, std::string reason = {});
  static LogStep close_no_code();
  static LogStep eof();
  static LogStep reset();
  static LogStep await_client_close(std::chrono::milliseconds limit = std::chrono::seconds(10));
  static LogStep raw(std::string bytes);
};

// What happened on one log WebSocket connection.
struct LogSession {
  std::string target;     // the raw request target
  bool accepted = false;  // the handshake was answered with 101
  std::size_t steps_played = 0;
  std::size_t messages_received = 0;  // data messages from the client
  bool client_close_received = false;
  std::optional<std::uint16_t> client_close_code;  // none when the Close frame had no payload
  std::string client_close_reason;
  bool ended = false;  // the fake is done with the connection
};

class FakeVantle {
 public:
  // Binds and starts serving at once. Throws (a std::runtime_error: boost::system::system_error)
  // when the address is not an IP address or cannot be bound.
  explicit FakeVantle(FakeVantleOptions options = {});
  // Stops: closes every connection (clients still connected see the connection end) and joins.
  ~FakeVantle();
  FakeVantle(const FakeVantle&) = delete;
  FakeVantle& operator=(const FakeVantle&) = delete;

  void stop();

  std::uint16_t port() const;
  // "127.0.0.1:PORT", "[::1]:PORT".
  std::string address_text() const;
  // "http://" + address_text().
  std::string base_url() const;

  // --- scripting -----------------------------------------------------------------------------
  // Route = method + path (without query, exactly as sent, not decoded). A path ending in "*"
  // matches every path with that prefix. One-shot answers are used first, in order; then the
  // lasting script; then the default behaviour below.
  void script(std::string method, std::string path, ScriptedAnswer answer);
  void script_once(std::string method, std::string path, ScriptedAnswer answer);
  void clear_script(std::string method, std::string path);
  void clear_scripts();
  // Accept TCP connections but never read from them (until the fake stops).
  void set_accept_only(bool on);

  // --- default behaviours --------------------------------------------------------------------
  // GET "/vantle/info": the JSON of `info`, or the raw body when one is set.
  void set_info(FakeVantleInfo info);
  void set_info_body(std::optional<std::string> raw);

  // Tokens accepted as "Authorization: Bearer <token>" on "/v1/apps*" and as the log's
  // "token" query value.
  void set_tokens(std::vector<std::string> tokens);
  void add_token(std::string token);
  // The answer to a missing or unknown token (default 401
  // {"error":"unauthorized","message":"token revoked"}).
  void set_unauthorized_answer(unsigned status, std::string body);

  // GET "/v1/apps": the raw body as given (any wrapping), or the list written as a bare array.
  // Default: an empty array.
  void set_apps_body(std::string raw);
  void set_apps(const std::vector<FakeVantleApp>& apps);

  // POST "/v1/apps/{id}/launch", POST "/v1/apps/{id}/stop", DELETE "/v1/apps/{id}": 200 with
  // {"ok":true}.

  // POST "/v1/apps" (multipart upload): the body is parsed on the fly (see last_upload) and
  // answered with this body, 200. Default {"packageName":"com.example.game","appId":"app-1",
  // "message":"installed"}.
  void set_upload_answer(unsigned status, std::string body);

  // POST "/v1/pair" (by code) and POST "/v1/pair/request" (by approval): 200 {"token":...,"id":1};
  // the token becomes accepted. When a code is set, "/v1/pair" with another "code" answers 403
  // {"error":"bad_code","message":"wrong code"}. A closed pairing window answers both with 409
  // {"error":"not_pairing","message":"the pairing window is not open"}.
  void set_pair_token(std::string token);
  void set_pairing_code(std::optional<std::string> code);
  void set_pairing_window_open(bool open);
  // "/v1/pair/request" waits this long before answering (the owner approving).
  void set_approval_delay(std::chrono::milliseconds delay);

  // GET "/v1/logs?package=..&tag=..&token=..": a token that is not accepted gets the
  // unauthorized answer instead of the handshake; a scripted answer on GET "/v1/logs" replaces
  // the handshake altogether (a declined handshake, a stall...). After the handshake the steps
  // are played in order; when they run out without ending the connection the fake reads until
  // the client's Close frame or the end of the connection.
  void set_log_script(std::vector<LogStep> steps);

  // --- records -------------------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The last request on that route (method + path, exact), if any.
  std::optional<RecordedRequest> last_request(std::string_view method, std::string_view path) const;
  // Waits until at least n requests arrived and the first n are settled (body read, or given up
  // on). False on time-out.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Accepted TCP connections so far.
  std::uint64_t connection_count() const;
  std::optional<UploadRecord> last_upload() const;
  // Called (on a server thread, no lock held) each time an upload record is settled.
  void on_upload(std::function<void(const UploadRecord&)> observer);
  // Waits until an upload record is complete or failed. False on time-out.
  bool wait_for_upload(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::vector<LogSession> log_sessions() const;
  // Waits until n log sessions have ended. False on time-out.
  bool wait_for_log_sessions(std::size_t n,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Forgets requests, uploads, log sessions (not the connection count).
  void clear_records();

  struct State;  // shared with the connection tasks

 private:
  struct Server;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

}  // namespace quorvel::testing
