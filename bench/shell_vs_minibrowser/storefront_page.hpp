// A storefront library page of a few hundred KiB, in the fake storefront's route page: its own
// styles, a grid of game cards with drawn covers, and a script that holds the catalogue and
// builds the filters and a row of picks from it, as a real library page does on load.
#pragma once

#include <string>

namespace quorvel::bench {

// The HTML that goes inside the route page's body (styles and scripts included).
std::string storefront_body();

// The route page's script: reports the window's load event to "/report?loaded".
std::string storefront_loaded_script();

}  // namespace quorvel::bench
