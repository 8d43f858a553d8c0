// The built-in page: what it shows (starting, offline, too old) and how the main window is
// brought to it.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

std::string_view fallback_state_word(FallbackState state);

// What the built-in page shows: {"state", "version", "site"}, in this order.
struct FallbackView {
  FallbackState state = FallbackState::starting;
  std::string version;
  std::string site;

  nlohmann::ordered_json to_json() const;
};

FallbackView fallback_payload(const Shell& shell);
// The built-in page's markup with the site slot naming `site`'s host, as the state view does,
// so that the page names the configured site before its state arrives.
std::vector<std::uint8_t> with_site_host(std::vector<std::uint8_t> page,
                                         boost::urls::url_view site);

// Records the state and brings the built-in page up to date: navigates the window there when
// it shows something else, or tells the page with "fallback:state". Main thread.
void show_fallback_page(webshell::Window& window, Shell& shell,
                        const std::optional<std::string>& current_url, FallbackState state);

// The built-in page's address.
std::string built_in_page_url();

}  // namespace quorvel::app
