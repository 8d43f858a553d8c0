/*
 * Lists, launches, stops and removes the games of one Vantle. Each body reads its arguments first,
 * then takes the native state, then awaits the network work, and turns a core error into a command
 * error at the end. Launch, stop and remove share send_game_action, which finds the Vantle and the
 * game anew on each call. Removal wraps that step: it asks the user before it, and syncs the
 * Vantle and tells the page after it. The listing uses the same sync but answers with its result.
 */
#include "commands/games.hpp"

#include <optional>
#include <utility>

#include "agent/claims.hpp"
#include "commands/arguments.hpp"
#include "commands/dialogs.hpp"
#include "commands/states.hpp"
#include "host.hpp"
#include "link/lookups.hpp"
#include "log.hpp"
#include "vantle/apps.hpp"
#include "vantle/error.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::app {
namespace {

// Both keys are required strings, here and in the next record, which is what lets the parsers
// dereference text() without a test.
constexpr ArgField kVantleArgs[] = {{"vantleId", ArgType::text, true}};
constexpr ArgField kVantleAndAppArgs[] = {
    {"vantleId", ArgType::text, true},
    {"appId", ArgType::text, true},
};

// What distinguishes one request from another: launching is "POST" with the word "launch",
// removing is "DELETE" with no word.
struct GameAction {
  const char* method;
  std::optional<std::string> word;
};

// The Vantle resolved, the library game found on it, and the action sent with its own id for
// the game.
boost::asio::awaitable<std::expected<void, core::CoreError>> send_game_action(
    std::shared_ptr<Native> native, VantleAndAppArgs args, GameAction action) {
  const auto& core = native->core;
  auto resolved = co_await vantle::resolve_known_vantle(core->vantle, args.vantleId);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto app = co_await link::find_game_on_vantle(core->link, *resolved, args.appId);
  if (!app) co_return std::unexpected(std::move(app.error()));
  auto sent = co_await vantle::vantle_app_action(action.method, resolved->api, resolved->token,
                                                 app->id, action.word);
  // The first two steps already fail with a core error; this one fails with a Vantle error and has
  // to be translated.
  if (!sent) co_return std::unexpected(vantle::vantle_error_code(sent.error()));
  co_return std::expected<void, core::CoreError>{};
}

boost::asio::awaitable<CommandResult> game_action(CommandContext context, nlohmann::json raw,
                                                  GameAction action) {
  auto args = parse_vantle_and_app_args(raw);
  if (!args) co_return std::unexpected(args.error());
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  auto sent = co_await send_game_action(*native, std::move(*args), std::move(action));
  if (!sent) co_return std::unexpected(command_error_from_core(std::move(sent.error())));
  co_return nullptr;
}

// The action goes into the coroutine's own frame, never through the closure.
TaskBody game_action_body(GameAction action) {
  return [action](CommandContext context, nlohmann::json raw) {
    // Copied and not moved, because the same closure serves every call of its command.
    return game_action(std::move(context), std::move(raw), action);
  };
}

boost::asio::awaitable<CommandResult> remove_body(CommandContext context, nlohmann::json raw) {
  auto args = parse_vantle_and_app_args(raw);
  if (!args) co_return std::unexpected(args.error());
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  // Fetched before any waiting, since the question needs the Shell's flag; without a Shell the
  // command ends before a name is looked up or anything is removed.
  auto shell = shell_of(context);
  if (!shell) co_return std::unexpected(shell.error());
  const auto& core = (*native)->core;
  // Before the Vantle is looked up: an unknown Vantle still gets the question.
  auto names = co_await link::lookup_dialog_names(core->link, args->vantleId, args->appId);
  // Named, not a temporary inside the co_await: g++ 12 destroys a converted temporary there
  // twice.
  ConfirmationKind kind = RemoveGame{names.gameTitle, names.vantleName};
  auto confirmed = co_await ask_confirmation(context.app, *shell, std::move(kind));
  if (!confirmed) co_return std::unexpected(confirmed.error());

  GameAction action{"DELETE", std::nullopt};  // Named for the same reason.
  // The arguments are copied here, unlike in game_action, because the sync and the event below
  // still need the Vantle's id.
  auto removed = co_await send_game_action(*native, *args, std::move(action));
  if (!removed) co_return std::unexpected(command_error_from_core(std::move(removed.error())));
  app_log("vantles", "a game was removed from a Vantle, after its owner said so");
  // The removal stands whatever the sync says; the page reads the list again on the event.
  (void)co_await link::read_vantle_apps(core->link, args->vantleId);
  deliver_vantle_apps_event(context.app, args->vantleId);
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> vantle_apps_body(CommandContext context, nlohmann::json raw) {
  auto vantle_id = parse_vantle_args(raw);
  if (!vantle_id) co_return std::unexpected(vantle_id.error());
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  // Only success matters here, the id itself is not used: a computer that cannot give one fails
  // before the Vantle is read.
  auto desktop = co_await agent::desktop_id((*native)->agent);
  if (!desktop) co_return std::unexpected(command_error_from_core(std::move(desktop.error())));
  auto synced = co_await link::read_vantle_apps((*native)->core->link, *vantle_id);
  if (!synced) co_return std::unexpected(command_error_from_core(std::move(synced.error())));
  co_return vantle_apps_view(*synced);
}

}  // namespace

std::expected<std::string, CommandError> parse_vantle_args(const nlohmann::json& raw) {
  auto values = read_arguments(raw, kVantleArgs);
  if (!values) return std::unexpected(values.error());
  // A missing, null or non-string value has already failed in read_arguments, so text() holds a
  // value here.
  std::string vantle_id = *values->text("vantleId");
  if (auto ok = check_ulid("vantleId", vantle_id); !ok) return std::unexpected(ok.error());
  return vantle_id;
}

// Which key is reported depends on the failure. With both keys given as integers, "appId" is
// named, since keys are visited in byte order; with both absent, "vantleId" is, since missing keys
// follow the record. The ULID checks also start with "vantleId".
std::expected<VantleAndAppArgs, CommandError> parse_vantle_and_app_args(const nlohmann::json& raw) {
  auto values = read_arguments(raw, kVantleAndAppArgs);
  if (!values) return std::unexpected(values.error());
  VantleAndAppArgs args{*values->text("vantleId"), *values->text("appId")};
  if (auto ok = check_ulid("vantleId", args.vantleId); !ok) return std::unexpected(ok.error());
  if (auto ok = check_ulid("appId", args.appId); !ok) return std::unexpected(ok.error());
  return args;
}

nlohmann::ordered_json vantle_apps_view(const link::VantleSyncResult& synced) {
  auto items = nlohmann::ordered_json::array();
  for (const auto& app : synced.apps) {
    nlohmann::ordered_json item;
    item["appId"] = app.appId;
    // Presence decides, not the value: a version code of 0 is written as 0 and an absent one as
    // null. The explicit JSON type gives both branches of the conditional a common type.
    item["versionCode"] = app.versionCode ? nlohmann::ordered_json(*app.versionCode) : nullptr;
    item["versionName"] = app.versionName ? nlohmann::ordered_json(*app.versionName) : nullptr;
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json view;
  view["vantleId"] = synced.vantleId;
  view["readAt"] = synced.readAt;
  view["items"] = std::move(items);
  return view;
}

// Launch and stop differ by their word alone and share one body maker. Removal has its own body
// because it must ask first.
std::vector<Command> game_commands() {
  return {
      {"qv_vantle_apps", Run::task, {}, vantle_apps_body},
      {"qv_launch", Run::task, {}, game_action_body({"POST", "launch"})},
      {"qv_stop", Run::task, {}, game_action_body({"POST", "stop"})},
      {"qv_remove", Run::task, {}, remove_body},
  };
}

}  // namespace quorvel::app
