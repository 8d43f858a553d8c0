// The case mappings our own texts and package names need, independent of the process locale.
// UTF-8 decoding, white space and cutting are in platform/text/utf8.hpp.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::core {

// Lower-cases ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters; every other
// character is kept. Independent of the process locale.
std::string lower_case(std::string_view text);

// Upper-cases the same scripts as lower_case, with full mappings ("ß" gives "SS"); every other
// character is kept. Independent of the process locale.
std::string upper_case(std::string_view text);

// The first character replaced by its upper-case mapping (which may be longer, as for "ß"),
// the rest kept; covers the same scripts as lower_case.
std::string capitalize_first(std::string_view text);

}  // namespace quorvel::core
