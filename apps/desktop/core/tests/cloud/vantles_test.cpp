/*
 * Feeds JSON literals to the vantle sync decoder and checks the values that omitted fields take
 * and the error text that malformed bodies give.
 */
#include "cloud/vantles.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::cloud {
namespace {

TEST(SyncAnswer, ReadsDefaultsAndRefusesWhatIsWrong) {
  // Besides `id`, `name` and `fingerprint` there is only an unknown `extra` key, which must be
  // ignored rather than refused.
  auto minimal = decode_vantle_sync_response(
      R"({"vantle":{"id":"v","name":"n","fingerprint":"f","extra":1}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->due.empty());
  EXPECT_FALSE(minimal->vantle.autoUpdate);
  EXPECT_EQ(minimal->vantle.createdAt, 0);

  struct Bad {
    const char* body;
    const char* error;
  };
  // `due` may be absent, as above, yet an explicit null is refused; `error` is a fragment searched
  // for anywhere in the message.
  const std::vector<Bad> bad{
      {R"({"due":[]})", "missing field `vantle`"},
      {R"({"vantle":{"id":"v","name":"n","fingerprint":"f"},"due":null})", "null"},
      {R"({"vantle":{"id":"v","name":"n","fingerprint":"f","createdAt":1.5}})", "createdAt"},
      {R"({"vantle":{"id":"v","name":"n","fingerprint":"f"},"due":[{"appId":"a"}]})",
       "missing field `buildId`"},
      {R"({"vantle":{"id":"v","id":"w","name":"n","fingerprint":"f"}})", "duplicate field `id`"},
      {"null", "null"},
  };
  for (const auto& b : bad) {
    auto result = decode_vantle_sync_response(b.body);
    ASSERT_FALSE(result) << b.body;
    EXPECT_NE(result.error().find(b.error), std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace quorvel::cloud
