/*
 * Pairs this desktop with a Vantle, forgets one again and answers the list of known ones. Both
 * ways of pairing run the same course: register the desktop, check the Vantle at the address, get
 * a token, store it under the Vantle's fingerprint and end in finish_pairing. They differ in the
 * token step, where one sends a six-digit code and the other asks for approval unless a held token
 * is still accepted. The secret store and the known list are the shared state, and a pairing or a
 * forgetting that succeeds tells the page and pokes the agent's sync loops afterwards.
 */
#include "commands/pairing.hpp"

#include <algorithm>
#include <utility>

#include "agent/claims.hpp"
#include "commands/arguments.hpp"
#include "commands/dialogs.hpp"
#include "commands/games.hpp"
#include "commands/states.hpp"
#include "host.hpp"
#include "link/lookups.hpp"
#include "link/pairing.hpp"
#include "log.hpp"
#include "secret_store.hpp"
#include "text/utf8.hpp"
#include "vantle/pairing.hpp"
#include "vantle/probe_known.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::app {
namespace {

constexpr ArgField kPairCodeArgs[] = {
    {"address", ArgType::text, true},
    {"code", ArgType::text, true},
};

// Compares single bytes with '0' to '9', so "012345" passes and keeps its leading zero as text,
// while "12345", " 12345" and digits of other scripts fail.
bool is_six_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

// check_address_length gives back a complaint or nothing; without a complaint the address is
// passed on unchanged.
std::expected<std::string, CommandError> checked_address(std::string address) {
  if (auto detail = check_address_length(address))
    return std::unexpected(invalid_args_error(*detail));
  return address;
}

// Both arms are made JSON explicitly, because a bare nullptr beside a string would not give a JSON
// null.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

using CoreResult = std::expected<nlohmann::ordered_json, core::CoreError>;

// The steps every pairing ends with once the Vantle's token is stored: the Vantle remembered
// (and synced with the cloud when someone is signed in), the log line, the page and the agent
// told, and the view answered.
boost::asio::awaitable<CoreResult> finish_pairing(AppHandle app, std::shared_ptr<Native> native,
                                                  vantle::CheckedVantle checked, bool by_code) {
  auto remembered = co_await link::remember_vantle(native->core->link, checked.fingerprint,
                                                   std::move(checked.hit));
  // The token is already stored at this point. A failure here leaves it in place and returns
  // before the page and the agent are told, and a later qv_pair can still find that token.
  if (!remembered) co_return std::unexpected(std::move(remembered.error()));
  // A failed sync comes back beside the view and not as an error, so the pairing still succeeds
  // and the log line is where the failure shows.
  app_log("vantles", pair_log_line(remembered->view, remembered->sync_error, by_code));
  deliver_vantles_changed(app);
  native->agent->poke_sync_loops();
  co_return write_known_vantle_view(remembered->view);
}

// Takes native and fingerprint by reference, which holds because both callers await it at once and
// keep the two alive in their own frames. Started detached, it could outlive them.
boost::asio::awaitable<std::expected<void, core::CoreError>> keep_token(
    const std::shared_ptr<Native>& native, const std::string& fingerprint, std::string token) {
  auto saved =
      co_await vantle::save_vantle_token(native->core->vantle, fingerprint, std::move(token));
  if (!saved) co_return std::unexpected(vantle::store_error_to_core(saved.error()));
  co_return std::expected<void, core::CoreError>{};
}

// Registering the desktop first lets the sync inside the pairing reach the cloud; its outcome
// does not decide the pairing.
boost::asio::awaitable<void> register_desktop_quietly(const std::shared_ptr<Native>& native) {
  (void)co_await agent::desktop_id(native->agent);
}

// Nothing is stored until the Vantle has accepted the code: an address that fails its check or a
// refused code returns before keep_token.
boost::asio::awaitable<CoreResult> pair_by_code(AppHandle app, std::shared_ptr<Native> native,
                                                PairCodeArgs args) {
  co_await register_desktop_quietly(native);
  auto checked = co_await vantle::check_vantle_info(native->core->vantle, args.address);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto client_id = co_await vantle::pairing_client_id(native->core->vantle);
  auto reply = co_await vantle::pair_with_code(checked->api, std::move(client_id), args.code);
  if (!reply) co_return std::unexpected(vantle::pairing_error(reply.error()));
  // Storing comes before remembering, so when it fails this pairing adds no known entry that has
  // no token behind it.
  auto kept = co_await keep_token(native, checked->fingerprint, std::move(reply->token));
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  // checked is moved away last, since its api and fingerprint are still read by the steps above.
  co_return co_await finish_pairing(std::move(app), std::move(native), std::move(*checked), true);
}

// A held token that is accepted skips both the request and the storing, so pairing again with the
// same Vantle goes straight to finish_pairing and the owner is not asked.
boost::asio::awaitable<CoreResult> pair_by_approval(AppHandle app, std::shared_ptr<Native> native,
                                                    std::string address) {
  co_await register_desktop_quietly(native);
  // ctx refers into the object native points to, so it must not be used after native is moved into
  // finish_pairing.
  const auto& ctx = native->core->vantle;
  auto checked = co_await vantle::check_vantle_info(ctx, std::move(address));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Two layers come back: an error ends the pairing, while an empty value means that no token is
  // held and leads on to the approval request.
  auto held = co_await vantle::vantle_token(ctx, checked->fingerprint, checked->api);
  if (!held) co_return std::unexpected(std::move(held.error()));
  bool accepted = false;
  if (*held) {
    auto check = co_await vantle::check_token_with_apps(ctx, checked->api, **held);
    // Any outcome other than Accepted counts as holding no token. The approval below then gets a
    // new one, which is stored under the same fingerprint.
    accepted = check == vantle::TokenCheck::Accepted;
  }
  if (!accepted) {
    auto client_id = co_await vantle::pairing_client_id(ctx);
    auto reply = co_await vantle::request_pairing(checked->api, std::move(client_id));
    if (!reply) co_return std::unexpected(vantle::pairing_error(reply.error()));
    auto kept = co_await keep_token(native, checked->fingerprint, std::move(reply->token));
    if (!kept) co_return std::unexpected(std::move(kept.error()));
  }
  co_return co_await finish_pairing(std::move(app), std::move(native), std::move(*checked), false);
}

// The pairing coroutines speak in core errors and the command table in command errors; both
// pairing commands cross over here.
CommandResult answer_of(CoreResult result) {
  if (!result) return std::unexpected(command_error_from_core(std::move(result.error())));
  return std::move(*result);
}

// The arguments are checked before the native state is asked for, so a malformed call gets its
// argument error even when that state is not available.
boost::asio::awaitable<CommandResult> pair_code_body(CommandContext context, nlohmann::json raw) {
  auto args = parse_pair_code_args(raw);
  if (!args) co_return std::unexpected(args.error());
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  co_return answer_of(co_await pair_by_code(context.app, *native, std::move(*args)));
}

boost::asio::awaitable<CommandResult> pair_body(CommandContext context, nlohmann::json raw) {
  auto address = parse_address_args(raw);
  if (!address) co_return std::unexpected(address.error());
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  co_return answer_of(co_await pair_by_approval(context.app, *native, std::move(*address)));
}

// The page names a Vantle by its id, but the token and the known entry are removed by fingerprint,
// so the id has to be found in the known list first. A refused confirmation returns before
// anything is deleted.
boost::asio::awaitable<CommandResult> unpair_body(CommandContext context, nlohmann::json raw) {
  auto vantle_id = parse_vantle_args(raw);
  if (!vantle_id) co_return std::unexpected(vantle_id.error());
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  auto shell = shell_of(context);
  if (!shell) co_return std::unexpected(shell.error());
  const auto& core = (*native)->core;
  // The question comes before the look-up: an unknown Vantle still gets it.
  auto names = co_await link::lookup_dialog_names(core->link, *vantle_id, std::nullopt);
  // Named, not a temporary inside the co_await: g++ 12 destroys a converted temporary there
  // twice.
  ConfirmationKind kind = ForgetVantle{names.vantleName};
  auto confirmed = co_await ask_confirmation(context.app, *shell, std::move(kind));
  if (!confirmed) co_return std::unexpected(confirmed.error());

  // The list is read after the question, since it may have changed while the dialog was open. An
  // entry that went away meanwhile ends in vantle_unknown.
  auto known = co_await vantle::read_known_vantles(core->known);
  // vantleId is optional, and an empty one does not compare equal to a string, so an entry without
  // an id cannot match.
  auto it = std::find_if(known.begin(), known.end(),
                         [&](const vantle::KnownVantle& e) { return e.vantleId == *vantle_id; });
  if (it == known.end())
    co_return std::unexpected(
        command_error("vantle_unknown", "This computer does not know that Vantle."));
  auto forgotten = co_await forget_vantle(core->secrets, core->known, it->fingerprint);
  // On a failure the page and the agent are not told of a change.
  if (!forgotten) co_return std::unexpected(command_error_from_core(std::move(forgotten.error())));
  app_log("vantles", "a Vantle was forgotten on this computer");
  deliver_vantles_changed(context.app);
  (*native)->agent->poke_sync_loops();
  co_return nullptr;
}

// Takes no arguments and ignores what it is given. The array is created explicitly, so with no
// views the page gets {"items": []} and not a null.
boost::asio::awaitable<CommandResult> vantles_body(CommandContext context, nlohmann::json) {
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  auto views =
      co_await vantle::probe_known_vantles((*native)->core->vantle, vantle::ProbeMode::full);
  auto items = nlohmann::ordered_json::array();
  for (const auto& view : views) items.push_back(write_known_vantle_view(view));
  nlohmann::ordered_json answer;
  answer["items"] = std::move(items);
  co_return answer;
}

}  // namespace

// The address is checked before the code, so a call with both wrong is answered about its address.
std::expected<PairCodeArgs, CommandError> parse_pair_code_args(const nlohmann::json& raw) {
  auto values = read_arguments(raw, kPairCodeArgs);
  if (!values) return std::unexpected(values.error());
  // The text is dereferenced without a test, as is the code below; this relies on read_arguments
  // having refused a call that lacks either.
  auto address = checked_address(*values->text("address"));
  if (!address) return std::unexpected(address.error());
  std::string code = *values->text("code");
  if (!is_six_digits(code))
    return std::unexpected(invalid_args_error("code must be exactly six digits"));
  return PairCodeArgs{std::move(*address), std::move(code)};
}

// For a Vantle named "Den", paired by code while signed out, the line is "paired with Den by its
// code; nobody is signed in, so no account was told". Being signed out has its own wording because
// it is an ordinary state, while other sync errors are quoted.
std::string pair_log_line(const vantle::KnownVantleView& view,
                          const std::optional<core::CoreError>& sync_error, bool by_code) {
  std::string line = "paired with " + view.known.name.value_or("a Vantle");
  if (by_code) line += " by its code";
  if (sync_error) {
    if (sync_error->code == "signed_out") {
      line += "; nobody is signed in, so no account was told";
    } else {
      line += "; the account could not be told yet: " + core::fmt_vantle_said(*sync_error);
    }
  }
  return line;
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys the page receives. The nested object is built first but inserted last.
nlohmann::ordered_json write_known_vantle_view(const vantle::KnownVantleView& view) {
  const auto& known = view.known;
  nlohmann::ordered_json here;
  here["paired"] = view.paired;
  here["reachable"] = view.reachable;
  here["address"] = optional_json(known.address);
  here["seenAt"] = known.seenAt ? nlohmann::ordered_json(*known.seenAt) : nullptr;
  nlohmann::ordered_json out;
  out["vantleId"] = optional_json(known.vantleId);
  out["fingerprint"] = known.fingerprint;
  out["name"] = optional_json(known.name);
  out["model"] = optional_json(known.model);
  out["os"] = optional_json(known.os);
  out["here"] = std::move(here);
  return out;
}

// Stops at the first step that fails. The arguments are taken by value because the coroutine
// suspends between the steps and must own what the later ones use.
boost::asio::awaitable<std::expected<void, core::CoreError>> forget_vantle(
    std::shared_ptr<core::SecretStore> secrets, std::shared_ptr<vantle::KnownStore> known,
    std::string fingerprint) {
  // The token's entry is derived here, before fingerprint is moved into the removal from the known
  // list.
  auto entry = vantle::vantle_token_entry(fingerprint);
  if (!entry) co_return std::unexpected(vantle::store_error_to_core(entry.error()));
  auto deleted = co_await core::delete_secret(std::move(secrets), std::move(*entry));
  if (!deleted) co_return std::unexpected(vantle::store_error_to_core(deleted.error()));
  auto removed = co_await vantle::remove_known_vantle(std::move(known), std::move(fingerprint));
  if (!removed) co_return std::unexpected(vantle::known_list_write_error(removed.error()));
  co_return std::expected<void, core::CoreError>{};
}

// The bodies are coroutines that wait on the network, the stores or the user, so all four commands
// run as tasks.
std::vector<Command> pairing_commands() {
  return {
      {"qv_vantles", Run::task, {}, vantles_body},
      {"qv_pair", Run::task, {}, pair_body},
      {"qv_pair_code", Run::task, {}, pair_code_body},
      {"qv_unpair", Run::task, {}, unpair_body},
  };
}

}  // namespace quorvel::app
