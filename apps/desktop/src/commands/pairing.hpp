// The commands that make this computer a paired client of a Vantle or forget one: qv_pair_code
// (the code the Vantle shows), qv_pair (a token already held, else the owner's approval on the
// Vantle) and qv_unpair (after a confirmation: the token and the known entry removed); and
// qv_vantles, the known Vantles as the page sees them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "core_error.hpp"
#include "secret_store.hpp"
#include "vantle/known.hpp"

namespace quorvel::app {

struct PairCodeArgs {
  std::string address;
  std::string code;
};

// "address" as above, then "code": exactly six ASCII digits, not trimmed.
std::expected<PairCodeArgs, CommandError> parse_pair_code_args(const nlohmann::json& args);

// The log line of a pairing: the Vantle's name, how it was paired, and what became of telling
// the account.
std::string pair_log_line(const vantle::KnownVantleView& view,
                          const std::optional<core::CoreError>& sync_error, bool by_code);

// {"vantleId", "fingerprint", "name", "model", "os", "here": {"paired", "reachable", "address",
// "seenAt"}}, every key written, absent values as null.
nlohmann::ordered_json write_known_vantle_view(const vantle::KnownVantleView& view);

// The Vantle's pairing token deleted, then every entry with its fingerprint dropped from
// "vantles.json". When the token cannot be deleted the entries stay, so that the page still
// shows the Vantle and can try again; the token is not left behind without one.
boost::asio::awaitable<std::expected<void, core::CoreError>> forget_vantle(
    std::shared_ptr<core::SecretStore> secrets, std::shared_ptr<vantle::KnownStore> known,
    std::string fingerprint);

std::vector<Command> pairing_commands();

}  // namespace quorvel::app
