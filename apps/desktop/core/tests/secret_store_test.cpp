/*
 * Pins which names valid_entry_name accepts for secrets: 128 characters pass, while 129, an empty
 * name, a leading dot or a separator fail.
 */
#include "secret_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::core {
namespace {

TEST(SecretNames, FollowTheNameRule) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  // The length 3 keeps the NUL inside the last name, which would otherwise end at "a".
  const std::vector<Case> cases = {
      {"session", true},
      {"session-access", true},
      {"vantle-token." + hex64, true},
      {std::string(128, 'x'), true},
      {"a.b_c-D9", true},
      {std::string(129, 'x'), false},
      {"", false},
      {".hidden", false},
      {"a/b", false},
      {"a:b", false},
      {"a b", false},
      {"\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_entry_name(c.name), c.ok) << c.name;
  EXPECT_EQ(("vantle-token." + hex64).size(), 77u);
}

}  // namespace
}  // namespace quorvel::core
