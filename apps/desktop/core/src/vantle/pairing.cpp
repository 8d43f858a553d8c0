/*
 * Pairs this computer with a Vantle and turns each failure into a coded error. pairing_client_id
 * supplies the lasting id that the caller hands to pair_with_code or request_pairing; both check
 * their input, build a POST and end in read_pair_reply, which gives the token or a PairError.
 * pairing_error then makes the CoreError from that. The id file is the only state kept here, and
 * one lock for the whole process guards its reading and making.
 */
#include "vantle/pairing.hpp"

#include <uuid/uuid.h>

#include <mutex>

#include <fmt/format.h>

#include "fs/files.hpp"
#include "json/json_text.hpp"
#include "runtime/runtime.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "vantle/address.hpp"
#include "vantle/apps.hpp"
#include "vantle/discover.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::vantle {

namespace fs = std::filesystem;

namespace {

// The longest accepted form, "urn:uuid:" with a hyphenated UUID, has 45 characters, so this leaves
// ample room for white space around it.
constexpr std::size_t kMaxClientIdFile = 4096;

// A file that is missing, unreadable or holds something other than a UUID gives the same nullopt,
// so the caller moves on to its next source. The id is returned as written, with its case and form
// kept.
std::optional<std::string> read_client_id_in(const fs::path& folder) {
  auto bytes = platform::fs::read_regular_file(folder / kClientIdFile, kMaxClientIdFile);
  if (!bytes) return std::nullopt;
  const auto trimmed = platform::text::trim_space(*bytes);
  if (!is_written_uuid(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string new_client_id() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// For failures with no refusal to keep and not caused by the input, so that `kind` alone decides
// the code in pairing_error_code.
PairError plain_error(std::string message, PairError::Kind kind) {
  return PairError{std::move(message), std::nullopt, false, kind};
}

constexpr std::string_view kTimeoutSentence = "Nobody approved the request in time.";

}  // namespace

bool is_written_uuid(std::string_view text) {
  if (platform::text::ascii_istarts_with(text, "urn:uuid:")) {
    // The nine characters of "urn:uuid:". Braces after the prefix are not taken off, so that mix
    // fails the length checks below.
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    // The size test above keeps front and back off an empty text and this subtraction from
    // wrapping.
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() == 32) {
    for (char c : text)
      if (!platform::text::is_hex_digit(c)) return false;
    return true;
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23, which makes 36
    // characters. Each of these places must hold a dash and each other place a hex digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !platform::text::is_hex_digit(text[i])) return false;
  }
  return true;
}

std::string read_or_make_client_id(const fs::path& data_folder,
                                   const std::optional<fs::path>& legacy_folder) {
  // Two first pairings at once must not each make an id: the later write would win, and the
  // other pairing's token would be bound to an id this computer never sends again.
  static std::mutex making;
  // Held from the first read to the write, so a caller that had to wait finds the id just written
  // on the next line and returns it.
  const std::lock_guard hold(making);
  if (auto id = read_client_id_in(data_folder)) return *id;
  std::optional<std::string> id;
  // Asked only when the data folder has no usable id. An id found here is written to the data
  // folder below, so later calls need not look here again.
  if (legacy_folder) id = read_client_id_in(*legacy_folder);
  if (!id) id = new_client_id();
  // A failure only means a new id next time.
  if (platform::fs::make_private_folder(data_folder))
    (void)platform::fs::replace_file(data_folder / kClientIdFile, *id);
  return *id;
}

std::optional<fs::path> legacy_client_id_folder(const VantleContext& ctx) {
  if (!ctx.companion_folder) return std::nullopt;
  // A sibling of the companion's folder: ".config/tool" leads to ".config/quorvel".
  return ctx.companion_folder->parent_path() / "quorvel";
}

boost::asio::awaitable<std::string> pairing_client_id(ContextPtr ctx) {
  // The paths are taken out first, so the work on the blocking pool owns what it reads and does
  // not touch the context from another thread.
  fs::path data = ctx->data_folder;
  auto legacy = legacy_client_id_folder(*ctx);
  auto work = [data = std::move(data), legacy = std::move(legacy)] {
    return read_or_make_client_id(data, legacy);
  };
  co_return co_await platform::blocking(std::move(work));
}

boost::asio::awaitable<std::expected<CheckedVantle, core::CoreError>> check_vantle_info(
    ContextPtr ctx, std::string address_text) {
  auto hit = co_await probe_typed_info(ctx, std::move(address_text));
  if (!hit) co_return std::unexpected(std::move(hit.error()));
  // The fingerprint is what a Vantle is remembered by, so one that yields none is turned away
  // before any pairing starts.
  auto fingerprint = identity_fingerprint(hit->info);
  if (!fingerprint) {
    co_return std::unexpected(core::coded_error(
        "error",
        "That Vantle reports neither a name nor a model, so this computer cannot remember it."));
  }
  // Built before the return, because it reads the address from `hit`, which is moved away there.
  auto api = vantle_api_at(*ctx, hit->address);
  co_return CheckedVantle{std::move(*hit), std::move(*fingerprint), std::move(api)};
}

PairError pair_error_from_vantle(const VantleError& error) {
  using K = VantleError::Kind;
  switch (error.kind) {
    case K::Unreachable:
      return plain_error(fmt::format("The Vantle could not be reached ({}).", error.text),
                         PairError::Kind::vantle_unreachable);
    case K::Timeout:
      return plain_error(std::string(kTimeoutSentence), PairError::Kind::pair_timeout);
    case K::Refused: {
      PairError out;
      out.refusal = error;
      // The Vantle's own HTTP 408 means the same to the user as a time-out on this side, so both
      // get one sentence and one kind. The refusal is kept, so the status still reaches
      // pairing_error.
      if (error.status == 408) {
        out.message = kTimeoutSentence;
        out.kind = PairError::Kind::pair_timeout;
      } else {
        out.message = error.message
                          ? fmt::format("The Vantle refused to pair (HTTP {}): {}", error.status,
                                        *error.message)
                          : fmt::format("The Vantle refused to pair (HTTP {}).", error.status);
        out.kind = PairError::Kind::pair_refused;
      }
      return out;
    }
    case K::Invalid:
      // `invalid` is set because the kind alone is the general one; pairing_error_code looks at
      // the flag first and answers "invalid_args".
      return PairError{error.text, std::nullopt, true, PairError::Kind::error};
    case K::Broken:
    case K::FileRead:
      break;
  }
  return plain_error(fmt_vantle_api_error(error), PairError::Kind::error);
}

// The order matters. A 409 with the code "not_pairing" also has the kind pair_refused, so it must
// be picked out before the switch; a 409 with another code stays "pair_refused".
std::string pairing_error_code(const PairError& error) {
  if (error.invalid) return "invalid_args";
  if (error.refusal && error.refusal->status == 409 && error.refusal->code == "not_pairing")
    return "not_pairing";
  switch (error.kind) {
    case PairError::Kind::pair_refused:
      return "pair_refused";
    case PairError::Kind::pair_timeout:
      return "pair_timeout";
    case PairError::Kind::vantle_unreachable:
      return "vantle_unreachable";
    case PairError::Kind::error:
      break;
  }
  return "error";
}

core::CoreError pairing_error(const PairError& error) {
  core::CoreError out;
  out.code = pairing_error_code(error);
  if (out.code == "pair_timeout") {
    out.message = "Nobody approved the request in time. The prompt on the Vantle can be dismissed.";
  } else if (out.code == "not_pairing") {
    out.message = "The pairing window is not open on the Vantle.";
  } else {
    out.message = error.message;
  }
  // Set whatever sentence was chosen above, so the Vantle's own words are not lost. A 408 gives
  // "pair_timeout" with httpStatus 408, while a time-out on this side gives the same code without
  // a status.
  if (error.refusal) {
    out.vantleMessage = error.refusal->message;
    out.httpStatus = error.refusal->status;
  }
  return out;
}

boost::asio::awaitable<std::expected<PairReply, PairError>> read_pair_reply(VantleRequest request,
                                                                            Duration timeout) {
  auto body = co_await send_vantle_request(std::move(request), timeout);
  if (!body) co_return std::unexpected(pair_error_from_vantle(body.error()));
  const auto object = platform::json::parse_json_object(*body);
  std::optional<std::string> token;
  if (object) token = platform::json::json_string_field(*object, "token");
  // An answer that is not a JSON object leaves `token` empty and returns here too, which makes the
  // use of `object` below valid. White space alone counts as no token, but a token that passes is
  // handed on untrimmed.
  if (!token || platform::text::trim_space(*token).empty()) {
    co_return std::unexpected(plain_error(
        "The Vantle approved the pairing without returning a token.", PairError::Kind::error));
  }
  const auto id_member = object->find("id");
  const auto id = json_integer(id_member == object->end() ? nullptr : &*id_member);
  // The id is optional: a missing one, or one that json_integer cannot read, becomes 0 and does
  // not spoil the pairing.
  co_return PairReply{std::move(*token), id.value_or(0)};
}

namespace {

VantleRequest pairing_request(const VantleApi& api, std::string_view path,
                              const nlohmann::ordered_json& body) {
  auto request = new_vantle_request("POST", api, path);
  request.http.headers.set("Content-Type", "application/json");
  request.http.set_body(platform::json::dump_json(body));
  return request;
}

// The code stays text, because leading zeros count: "004217" is valid and "4217" is not.
bool is_six_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

boost::asio::awaitable<std::expected<PairReply, PairError>> pair_with_code(VantleApi api,
                                                                           std::string client_id,
                                                                           std::string code) {
  // Checked before a request exists. Going through VantleError::invalid sets the flag that later
  // gives "invalid_args".
  if (!is_six_digits(code))
    co_return std::unexpected(
        pair_error_from_vantle(VantleError::invalid("Enter the six-digit pairing code.")));
  if (platform::text::trim_space(client_id).empty())
    co_return std::unexpected(
        pair_error_from_vantle(VantleError::invalid("The pairing client id is missing.")));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["clientId"] = client_id;
  body["code"] = code;
  body["label"] = kPairingClientName;
  auto request = pairing_request(api, "v1/pair", body);
  // The code itself shows the owner's consent, so nobody has to be waited for and the ordinary
  // time-out is enough.
  co_return co_await read_pair_reply(std::move(request), api.request_timeout);
}

boost::asio::awaitable<std::expected<PairReply, PairError>> request_pairing(VantleApi api,
                                                                            std::string client_id) {
  if (platform::text::trim_space(client_id).empty())
    co_return std::unexpected(
        pair_error_from_vantle(VantleError::invalid("The pairing client id is missing.")));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["clientId"] = client_id;
  body["clientName"] = kPairingClientName;
  auto request = pairing_request(api, "v1/pair/request", body);
  // The request stays open while the owner decides, hence the longer wait of approval_timeout.
  // When it runs out, pair_error_from_vantle reports that nobody approved.
  co_return co_await read_pair_reply(std::move(request), api.approval_timeout);
}

}  // namespace quorvel::vantle
