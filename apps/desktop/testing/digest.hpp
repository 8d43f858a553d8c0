// Digests that tests compare with what the code under test sends or stores: the platform's own
// hasher, under the toolkit's name.
#pragma once

#include "crypto/sha256.hpp"

namespace quorvel::testing {

// The SHA-256 of `bytes` in lower-case hexadecimal.
using platform::crypto::sha256_hex;

}  // namespace quorvel::testing
