// A fake storefront and download origin on a loopback address, for tests that drive the real
// program and its web view.
//
// Route pages ("/library", "/library/...", "/g/...", ...) carry a script that reports what the
// page saw back to the fake: every report is a JSON object POSTed to "/report" and kept here in
// order. A test sets the page's extra HTML and script before the program loads it. Also served:
// "/desktop/latest.json" (the release manifest, in a chosen form), "/frame" (a page meant to sit
// in an iframe of another origin), "/download/file.bin" (an attachment), "/about" (a page
// that is not a storefront route) and the files a test sets (the update feed, packages).
//
// Threads: the server runs on its own io_context thread(s). Every public member may be called
// from any thread; accessors return copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing {

struct FakeManifest {
  enum class Kind {
    minimum,     // {"version": "0.9.0", "minimum": <text>}
    no_minimum,  // {"version": "0.9.0"}
    not_found,   // 404
    not_json,    // 200 with an HTML body
    slow,        // answers {"minimum": "0.0.1"} only after `delay`
  };
  Kind kind = Kind::minimum;
  std::string minimum = "0.0.1";
  std::chrono::milliseconds delay{6000};
};

// A file served at a path of the test's choosing, ahead of the page routes: the update feed at
// "/desktop/updater.json", packages.
struct FakeFile {
  unsigned status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  // Sent with chunked framing, so the answer announces no length.
  bool without_length = false;
  // When set: the head (announcing the whole length) and this many bytes of the body are sent,
  // then nothing more until the fake stops.
  std::optional<std::size_t> stall_after;
};

struct FakeSiteOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // When both are given the fake speaks TLS only (PEM texts: the server's chain, then its key).
  std::string tls_cert_chain_pem;
  std::string tls_key_pem;
};

class FakeSite {
 public:
  struct Impl;

  static std::unique_ptr<FakeSite> start(FakeSiteOptions options = {});
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // "http://127.0.0.1:<port>", or "https://..." in TLS mode.
  std::string origin() const;
  std::uint16_t port() const;

  void set_manifest(FakeManifest manifest);
  // Serves `file` at `path` (no query) from now on.
  void set_file(std::string path, FakeFile file);
  // A status (e.g. 503) for every page and for the probe's "/library"; 0 serves normally.
  void set_site_status(int status);
  // Extra HTML inside the route pages' body, and the script that runs after the page's own
  // report of its load. The script runs as an async function body; `report(obj)`,
  // `Q` (the page-facing global, if any) and `sleep(ms)` are in scope.
  void set_route_page(std::string body_html, std::string script);
  // The script of "/frame" (same helpers; reports go to this fake's "/report").
  void set_frame_script(std::string script);
  // Holds back the answer of a page path for this long (e.g. to let a load never finish). Only
  // the web view is held back: requests whose user agent is the program's own are answered at
  // once. ("/library/broken" is always closed without an answer for the web view.)
  void set_page_delay(std::string path, std::chrono::milliseconds delay);
  // Called on the server's thread as each request arrives, with its target as in `requests()`
  // and whether the program's own client sent it (its user agent names it). It runs under the
  // fake's lock: keep it short and call nothing of the fake from it.
  using RequestObserver =
      std::function<void(std::string_view method_and_target, bool from_program)>;
  void set_request_observer(RequestObserver observer);

  // Reports in the order received.
  std::vector<nlohmann::json> reports() const;
  // Waits for a report that satisfies `pred`; nothing after `timeout`.
  std::optional<nlohmann::json> wait_report(const std::function<bool(const nlohmann::json&)>& pred,
                                            std::chrono::milliseconds timeout) const;
  // Request targets as received ("GET /library"), in order.
  std::vector<std::string> requests() const;
  std::size_t count_requests(std::string_view method_and_path_prefix) const;
  bool wait_request(std::string_view method_and_path_prefix,
                    std::chrono::milliseconds timeout) const;

  // Stops listening and closes every connection.
  void stop();

 private:
  explicit FakeSite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
