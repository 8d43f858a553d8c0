// How a scripted route of a test peer answers one request: the one answer type of the fake
// Vantle and the fake cloud. The request is read first (unless the kind says otherwise), then
// the peer waits `delay` and acts.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::testing {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct ScriptedAnswer {
  enum class Kind {
    Respond,        // answer status + headers + body
    Default,        // answer as the peer would without a script (lets a delay precede it)
    Stall,          // never answer; the connection stays open until the client closes it or the
                    // peer stops
    StallUnread,    // read only the request header, never the body, never answer
    StallInBody,    // send the head with the full Content-Length and half the body, then stall
    MidBodyClose,   // send the head with the full Content-Length, then `partial_bytes` of the
                    // body, then close the connection (FIN)
    Reset,          // abort the connection with an RST (SO_LINGER 0, close), no answer
    CloseNoAnswer,  // close the connection (FIN) without answering
    File,           // status + headers, and the content of the file at `body` streamed from disk
  };
  Kind kind = Kind::Respond;
  unsigned status = 200;
  // Sent as given, in order. Content-Length is added unless given (or `chunked`); a Content-Type
  // of "application/json" is added when none is given and the body is not empty.
  Headers headers;
  std::string body;
  // Wait this long after reading the request, before acting.
  std::chrono::milliseconds delay{0};
  // MidBodyClose: bytes of the body sent before the close (clamped below the body's size).
  // StallInBody: bytes of the body sent before the stall (half the body when 0).
  std::size_t partial_bytes = 0;
  // Respond: send the body with chunked transfer coding instead of a Content-Length.
  bool chunked = false;
  // Respond: answer with "Connection: close" and close.
  bool close_after = false;
  // Respond: keep the connection open but close it, unanswered, as soon as the next request
  // arrives on it: what a client sees when a server drops an idle kept-alive connection just as
  // it is reused.
  bool drop_next_on_connection = false;

  static ScriptedAnswer respond(unsigned status, std::string body, Headers headers = {});
  // respond() with a body that is (or will be typed as) JSON.
  static ScriptedAnswer json(unsigned status, std::string body);
  // A plain-text body.
  static ScriptedAnswer text(unsigned status, std::string body);
  static ScriptedAnswer redirect(unsigned status, std::string location);
  static ScriptedAnswer default_after(std::chrono::milliseconds delay);
  static ScriptedAnswer stall();
  static ScriptedAnswer stall_unread();
  static ScriptedAnswer stall_in_body(std::string body);
  static ScriptedAnswer mid_body_close(unsigned status, std::string body, std::size_t partial);
  static ScriptedAnswer reset();
  static ScriptedAnswer close_no_answer();
  // A 200 whose body is the file's content, read while it is sent (for downloads too large to
  // hold in memory).
  static ScriptedAnswer file(std::string path);

  ScriptedAnswer after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  ScriptedAnswer then_drop_next() && {
    drop_next_on_connection = true;
    return std::move(*this);
  }
};

}  // namespace quorvel::testing
