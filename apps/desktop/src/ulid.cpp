/*
 * Tests only length and alphabet, so lower-case letters fail and the encoded time goes unchecked.
 */
#include "ulid.hpp"

namespace quorvel::app {

bool is_ulid(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool upper = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !upper) return false;
  }
  return true;
}

}  // namespace quorvel::app
