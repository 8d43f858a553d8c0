// Pairing with a Vantle: this computer's pairing client id, the check of a Vantle before
// pairing, pairing by the code the Vantle shows or by the owner's approval on the Vantle, the
// failures of both, and remembering a paired Vantle.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "core_error.hpp"
#include "vantle/api.hpp"
#include "vantle/error.hpp"
#include "vantle/info.hpp"
#include "vantle/known.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::vantle {

// The label and client name this computer gives a Vantle when it pairs.
inline constexpr std::string_view kPairingClientName = "Quorvel";
inline constexpr std::string_view kClientIdFile = "client_id";

struct PairReply {
  std::string token;    // as the Vantle sent it
  std::int64_t id = 0;  // 0 when the answer gave none
  friend bool operator==(const PairReply&, const PairReply&) = default;
};

struct PairError {
  enum class Kind : std::uint8_t {
    pair_refused = 0,
    pair_timeout = 1,
    vantle_unreachable = 2,
    error = 3
  };

  std::string message;
  std::optional<VantleError> refusal;  // kept when the Vantle refused
  bool invalid = false;                // nothing was sent
  Kind kind = Kind::error;
  friend bool operator==(const PairError&, const PairError&) = default;
};

// Whether a trimmed text is a UUID in one of its usual written forms: hyphenated, 32 digits,
// in braces, or after "urn:uuid:".
bool is_written_uuid(std::string_view text);

// The id kept in `data_folder`, else the one in `legacy_folder` (then copied), else a new one
// (then written). Never fails: an unreadable or unwritable file only means a new id. One caller
// at a time, so callers at the same time (two first pairings) get the one id that is kept.
std::string read_or_make_client_id(const std::filesystem::path& data_folder,
                                   const std::optional<std::filesystem::path>& legacy_folder);

// The program's own folder under the home folder's ".config", beside the companion tool's.
std::optional<std::filesystem::path> legacy_client_id_folder(const VantleContext& ctx);

// read_or_make_client_id on the blocking pool.
boost::asio::awaitable<std::string> pairing_client_id(ContextPtr ctx);

struct CheckedVantle {
  ProbeHit hit;
  std::string fingerprint;
  VantleApi api;
};

// The typed address checked, probed and identified.
boost::asio::awaitable<std::expected<CheckedVantle, core::CoreError>> check_vantle_info(
    ContextPtr ctx, std::string address_text);

PairError pair_error_from_vantle(const VantleError& error);
std::string pairing_error_code(const PairError& error);
core::CoreError pairing_error(const PairError& error);

// Sends a pairing request and reads the token from its answer.
boost::asio::awaitable<std::expected<PairReply, PairError>> read_pair_reply(VantleRequest request,
                                                                            Duration timeout);

// POST "v1/pair" with the six-digit code, under the request time-out.
boost::asio::awaitable<std::expected<PairReply, PairError>> pair_with_code(VantleApi api,
                                                                           std::string client_id,
                                                                           std::string code);

// POST "v1/pair/request", waiting up to the approval time-out for the owner.
boost::asio::awaitable<std::expected<PairReply, PairError>> request_pairing(VantleApi api,
                                                                            std::string client_id);

}  // namespace quorvel::vantle
