/*
 * Converts between this program's log types and the wire without any I/O or shared state. Before a
 * stream opens, log_stream_url builds its address and log_connect_error explains a failed opening.
 * While it runs, parse_log_entry reads one message at a time. When it ends, map_log_socket_error
 * sorts the socket's end into closed, dropped or broken, and fmt_log_error makes a sentence of
 * that.
 */
#include "vantle/logs.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

#include "json/json_text.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "vantle/error.hpp"

namespace quorvel::vantle {
namespace net = platform::net;
namespace {

// A member of the wrong type counts as missing: {"tag": 5} gives no tag, and the rest of the entry
// is still read.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "&", "=", "#", "+" and "%" are left out, so a value cannot end its parameter, start another or
// be read as an escape.
bool query_safe(unsigned char c) {
  return platform::text::is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == ':' ||
         c == '_' || c == '~';
}

// The failures of a socket that mean the Vantle went away rather than that something broke.
bool is_drop(const std::error_code& code) {
  // An error number has a meaning only within its category, so both are compared; the same number
  // from another category is not an end of file.
  const bool eof = std::string_view(code.category().name()) == "asio.misc" &&
                   code.value() == boost::asio::error::eof;
  return code == std::errc::connection_reset || code == std::errc::connection_aborted ||
         code == std::errc::broken_pipe || eof;
}

bool is_unreachable(const std::error_code& code) {
  return code == std::errc::connection_refused || code == std::errc::host_unreachable ||
         code == std::errc::network_unreachable || code == std::errc::address_not_available;
}

}  // namespace

std::string percent_encode_query(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and format with a minus sign. As
    // unsigned, the two bytes of "é" become "%C3%A9", and a space becomes "%20".
    const auto c = static_cast<unsigned char>(ch);
    if (query_safe(c))
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string log_stream_url(const VantleAddress& address, std::string_view token,
                           std::string_view package, const std::optional<std::string>& tag) {
  std::string url = fmt::format("ws://{}/v1/logs?package={}", fmt_host_port(address),
                                percent_encode_query(package));
  // No tag leaves the parameter out; a tag that is present but empty still sends "&tag=".
  if (tag) url += fmt::format("&tag={}", percent_encode_query(*tag));
  url += fmt::format("&token={}", percent_encode_query(token));
  return url;
}

LogEntry parse_log_entry(std::string_view data) {
  LogEntry entry;
  // Invalid bytes are replaced before parsing, so one stray byte does not cost the whole line.
  const auto json = platform::json::parse_json(platform::text::utf8_lossy(data));
  // A message that is not a JSON object gives an entry with no members set, not an error; its text
  // is not put into `raw`.
  if (!json || !json->is_object()) return entry;
  entry.tag = string_member(*json, "tag");
  entry.level = string_member(*json, "level");
  entry.timestamp = string_member(*json, "timestamp");
  entry.message = string_member(*json, "message");
  entry.raw = string_member(*json, "raw");
  return entry;
}

LogEnd map_log_socket_error(const net::WsEnd& end) {
  switch (end.kind) {
    case net::WsEndKind::closed:
      return LogEnd{LogEnd::Closed{end.close_code, end.reason}};
    case net::WsEndKind::end_of_stream:
    case net::WsEndKind::already_closed:
      return LogEnd{LogEnd::Dropped{}};
    case net::WsEndKind::io:
      // The same io kind covers both outcomes, so the code decides: a reset is a drop, while a
      // code outside is_drop keeps its text as broken.
      if (is_drop(end.code)) return LogEnd{LogEnd::Dropped{}};
      return LogEnd{LogEnd::Broken{end.text}};
    case net::WsEndKind::too_big:
      return LogEnd{LogEnd::Broken{"a frame larger than any log line"}};
    case net::WsEndKind::protocol:
      return LogEnd{LogEnd::Broken{end.text}};
    case net::WsEndKind::tls:
    case net::WsEndKind::other:
    case net::WsEndKind::cancelled:  // only a raced read that lost; its result is dropped
      break;
  }
  return LogEnd{LogEnd::Broken{"the WebSocket failed"}};
}

VantleError log_connect_error(const net::WsConnectError& error) {
  switch (error.kind) {
    case net::WsConnectErrorKind::timeout:
      return VantleError::timeout();
    case net::WsConnectErrorKind::io:
      if (is_unreachable(error.code)) return VantleError::unreachable(error.text);
      return VantleError::broken(error.text);
    case net::WsConnectErrorKind::tls:
      return VantleError::broken(error.text);
    // The other side did answer, with HTTP instead of a WebSocket, so its status and body are kept
    // for the caller.
    case net::WsConnectErrorKind::declined:
      return VantleError::refused(error.status, error.body);
    case net::WsConnectErrorKind::handshake:
    case net::WsConnectErrorKind::invalid:
    case net::WsConnectErrorKind::cancelled:
      break;
  }
  return VantleError::broken("the log's handshake failed");
}

std::string fmt_log_error(const LogEnd& end) {
  if (const auto* closed = std::get_if<LogEnd::Closed>(&end.kind)) {
    // Code 1000 without a reason gives "(1000)", and with the reason "bye" it gives "(1000 bye)".
    if (closed->reason.empty()) return fmt::format("the Vantle closed the log ({})", closed->code);
    return fmt::format("the Vantle closed the log ({} {})", closed->code, closed->reason);
  }
  if (std::holds_alternative<LogEnd::Dropped>(end.kind))
    return "the Vantle dropped the log without a word";
  // Only Broken is left after the two tests above. A new alternative needs its own branch before
  // this line, or std::get throws.
  return fmt::format("the log's connection broke ({})", std::get<LogEnd::Broken>(end.kind).text);
}

}  // namespace quorvel::vantle
