/*
 * Joins the cloud library with what is known of Vantles. The dialog lookup treats each source as
 * optional and returns whatever it found, while the game lookup needs both and stops at the first
 * failure. Both go through the library to turn an app id into a game.
 */
#include "link/lookups.hpp"

#include "cloud/cloud_error.hpp"
#include "cloud/library.hpp"
#include "text/utf8.hpp"
#include "vantle/error.hpp"
#include "vantle/probe_known.hpp"

namespace quorvel::link {

namespace {

std::optional<std::string> trimmed_text(std::string_view text) {
  const auto trimmed = platform::text::trim_space(text);
  // Blank text counts as absent, so a name made only of spaces leaves the field unset.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

boost::asio::awaitable<DialogNames> lookup_dialog_names(CoreLinkPtr core, std::string reference,
                                                        std::optional<std::string> app_id) {
  DialogNames names;
  const auto views = co_await vantle::probe_known_vantles(core->vantle, vantle::ProbeMode::quick);
  for (const auto& view : views) {
    const auto& known = view.known;
    // The reference may be a fingerprint or a cloud id; other text matches nothing and leaves the
    // name out.
    if (known.fingerprint != reference && known.vantleId != reference) continue;
    if (known.name) names.vantleName = trimmed_text(*known.name);
    // The first match decides, even when it has no usable name.
    break;
  }
  if (!app_id) co_return names;
  // A library that cannot be read only leaves the title out.
  auto library = co_await cloud::request_library(core->cloud, cloud::library_path());
  if (library) {
    if (const cloud::LibraryApp* game = cloud::find_library_app(*library, *app_id))
      names.gameTitle = trimmed_text(game->name);
  }
  co_return names;
}

boost::asio::awaitable<std::expected<vantle::VantleApp, core::CoreError>> find_game_on_vantle(
    CoreLinkPtr core, vantle::ResolvedVantle resolved, std::string app_id) {
  auto library = co_await cloud::request_library(core->cloud, cloud::library_path());
  if (!library) co_return std::unexpected(cloud::error_code_of(library.error()));
  // `game` is a pointer found through `library`, so `library` must stay alive until the loop below
  // has finished with the package name.
  const cloud::LibraryApp* game = cloud::find_library_app(*library, app_id);
  if (!game) {
    co_return std::unexpected(
        core::coded_error("not_installed", "That game is not in your library."));
  }
  auto list = co_await vantle::list_vantle_apps(resolved.api, resolved.token);
  if (!list) co_return std::unexpected(vantle::vantle_error_code(list.error()));
  for (const auto& app : list->apps) {
    if (vantle::app_has_package(app, game->packageName)) co_return app;
  }
  // The code is the same as for a game absent from the library; only the message tells the two
  // cases apart.
  co_return std::unexpected(core::coded_error("not_installed", "That game is not on that Vantle."));
}

}  // namespace quorvel::link
