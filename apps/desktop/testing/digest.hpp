// Digests that tests compare with what the code under test sends or stores.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::testing {

// The SHA-256 of `bytes` in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace quorvel::testing
