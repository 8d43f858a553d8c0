// The library beside what is known of a Vantle, for commands that act on one game of one Vantle:
// the names a confirmation dialog shows, and which app on a Vantle is a library game.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core_error.hpp"
#include "link/core_link.hpp"
#include "vantle/apps.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::link {

struct DialogNames {
  std::optional<std::string> vantleName;
  std::optional<std::string> gameTitle;
  friend bool operator==(const DialogNames&, const DialogNames&) = default;
};

// Never fails: whatever cannot be found is left out, so a dialog can always be shown.
boost::asio::awaitable<DialogNames> lookup_dialog_names(CoreLinkPtr core, std::string reference,
                                                        std::optional<std::string> app_id);

// The first app on the Vantle whose package is the library game's. The library is read before
// the Vantle is asked.
boost::asio::awaitable<std::expected<vantle::VantleApp, core::CoreError>> find_game_on_vantle(
    CoreLinkPtr core, vantle::ResolvedVantle resolved, std::string app_id);

}  // namespace quorvel::link
