// The session commands' pure parts: expiry and poll-interval arithmetic, the sign-in link, the
// device-code answer and the records the page sees.
#include "commands/session.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "routes.hpp"

namespace quorvel::app {
namespace {

using std::chrono::milliseconds;
// The largest input the arithmetic can be given; multiplying it by 1000 or adding to it would
// overflow a signed 64-bit count.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// The first argument is a time in milliseconds and the second a lifetime in seconds: 1000 + 600 *
// 1000 = 601000. A negative lifetime counts as zero, and a product or sum too large for the type
// stops at kMax instead of wrapping into the past.
TEST(SignInTimes, ExpiryAndIntervalSaturate) {
  EXPECT_EQ(sign_in_expires_at(1000, 600), 601000);
  EXPECT_EQ(sign_in_expires_at(1000, 0), 1000);
  EXPECT_EQ(sign_in_expires_at(1000, -5), 1000);
  EXPECT_EQ(sign_in_expires_at(1000, kMax), kMax);
  EXPECT_EQ(sign_in_expires_at(kMax - 10, 1), kMax);

  // Seconds become milliseconds, with a floor of 50 so that a zero or negative answer cannot turn
  // polling into a busy loop.
  EXPECT_EQ(poll_interval(5), milliseconds(5000));
  EXPECT_EQ(poll_interval(0), milliseconds(50));
  EXPECT_EQ(poll_interval(-3), milliseconds(50));
  // kMax seconds cannot be expressed in milliseconds at all, and that case gives 5000, not the
  // ceiling.
  EXPECT_EQ(poll_interval(kMax), milliseconds(5000));
  // The wait is finally counted in nanoseconds: anything longer waits as long as that can.
  EXPECT_EQ(poll_interval(kMax / 1000), kPollCeiling);
  // Ten billion seconds is 10^19 nanoseconds, past the signed 64-bit limit of about 9.22 * 10^18;
  // nine billion still fits and is kept exactly.
  EXPECT_EQ(poll_interval(10'000'000'000), kPollCeiling);
  EXPECT_EQ(poll_interval(9'000'000'000), milliseconds(9'000'000'000'000));
  EXPECT_GT(std::chrono::steady_clock::duration(kPollCeiling).count(), 0);

  EXPECT_EQ(slowed_poll_interval(milliseconds(5000)), milliseconds(10000));
  // One millisecond below the ceiling, the usual increase would overshoot, so the result is
  // clamped.
  EXPECT_EQ(slowed_poll_interval(kPollCeiling - milliseconds(1)), kPollCeiling);
  EXPECT_EQ(slowed_poll_interval(kPollCeiling), kPollCeiling);
}

TEST(SignInLink, TheSitesLinkPageWithTheCode) {
  auto site = parse_url("https://quorvel.example:8443");
  ASSERT_TRUE(site);
  EXPECT_EQ(sign_in_link(*site, "ABCD-1234"),
            "https://quorvel.example:8443/link?code=ABCD-1234&qv-here=1");
  // The code is form-encoded: an unescaped & would end the code parameter early.
  EXPECT_EQ(sign_in_link(*site, "a b&c"),
            "https://quorvel.example:8443/link?code=a+b%26c&qv-here=1");
}

TEST(DeviceStart, AllSixKeysAreRequired) {
  const std::string good =
      R"({"deviceCode":"d","userCode":"U","verificationUri":"https://x/a",)"
      R"("verificationUriComplete":"https://x/a?c=U","expiresIn":600,"interval":5,"extra":1})";
  auto start = decode_device_start(good);
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->deviceCode, "d");
  EXPECT_EQ(start->interval, 5);
  EXPECT_EQ(decode_device_start(R"({"deviceCode":"d"})").error(), "missing field `userCode`");
  // A number sent as a string is refused, not converted, while the unknown key in the good answer
  // was ignored.
  EXPECT_FALSE(decode_device_start(
      R"({"deviceCode":"d","userCode":"U","verificationUri":"u","verificationUriComplete":"c",)"
      R"("expiresIn":"600","interval":5})"));
  EXPECT_FALSE(decode_device_start("[]"));
}

TEST(SessionStatus, KeysInOrderAbsentAsNull) {
  // Comparing dumped text checks key order as well as values.
  EXPECT_EQ(session_status_json({}).dump(),
            R"({"status":"signed_out","userId":null,"signIn":null})");
  EXPECT_EQ(session_status_json({SessionState::signed_in, "u1", std::nullopt}).dump(),
            R"({"status":"signed_in","userId":"u1","signIn":null})");
  EXPECT_EQ(session_status_json({SessionState::signing_in, std::nullopt,
                                 SignInDetails{"U", "https://x", "https://x?c=U", 77}})
                .dump(),
            R"({"status":"signing_in","userId":null,"signIn":{"userCode":"U",)"
            R"("verificationUri":"https://x","verificationUriComplete":"https://x?c=U",)"
            R"("expiresAt":77}})");
}

}  // namespace
}  // namespace quorvel::app
