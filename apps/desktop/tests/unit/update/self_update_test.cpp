#include "update/self_update.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "host.hpp"

namespace quorvel::app {
namespace {

// Every share announced while `chunks` arrive.
std::vector<double> shares(std::size_t chunk, std::size_t count,
                           std::optional<std::uint64_t> total) {
  DownloadProgress progress;
  std::vector<double> out;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto share = progress.add(chunk, total)) out.push_back(*share);
  }
  return out;
}

TEST(DownloadProgress, AnnouncesEachWholePercentOnceWithTheExactShare) {
  auto by_byte = shares(1, 1000, 1000);
  ASSERT_EQ(by_byte.size(), 100u);
  EXPECT_DOUBLE_EQ(by_byte.front(), 0.01);
  EXPECT_DOUBLE_EQ(by_byte.back(), 1.0);

  // 7-byte chunks of 1000: the share is the bytes so far, not the rounded percentage.
  auto odd = shares(7, 143, 1000);
  ASSERT_FALSE(odd.empty());
  EXPECT_DOUBLE_EQ(odd.front(), 0.014);
  EXPECT_DOUBLE_EQ(odd.back(), 1.0);  // 1001 bytes of an announced 1000 are capped

  // Below one percent nothing is said; no length or a length of 0 says nothing at all.
  EXPECT_TRUE(shares(1, 9, 1000).empty());
  EXPECT_TRUE(shares(100, 10, std::nullopt).empty());
  EXPECT_TRUE(shares(100, 10, 0).empty());
  // One chunk with everything: one event.
  EXPECT_EQ(shares(5000, 1, 5000), std::vector<double>{1.0});
}

TEST(UpdateEvent, IsWrittenWithItsKeysInOrder) {
  struct Case {
    UpdateEvent event;
    const char* json;
  };
  const Case cases[] = {
      {{UpdatePhase::downloading, std::nullopt, std::nullopt},
       R"({"phase":"downloading","progress":null,"reason":null})"},
      {{UpdatePhase::downloading, 0.5, std::nullopt},
       R"({"phase":"downloading","progress":0.5,"reason":null})"},
      {{UpdatePhase::installing, std::nullopt, std::nullopt},
       R"({"phase":"installing","progress":null,"reason":null})"},
      {{UpdatePhase::restarting, std::nullopt, std::nullopt},
       R"({"phase":"restarting","progress":null,"reason":null})"},
      {{UpdatePhase::failed, std::nullopt, UpdateFailureReason::read_only},
       R"({"phase":"failed","progress":null,"reason":"read_only"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_event_json(c.event).dump(), c.json);
}

TEST(UpdateFailureReason, KeepsTheFacilitysNumbering) {
  using platform::updater::FailureReason;
  for (auto reason : {FailureReason::read_only, FailureReason::permission, FailureReason::download,
                      FailureReason::signature, FailureReason::other}) {
    EXPECT_EQ(update_failure_reason_word(reason), platform::updater::failure_reason_word(reason));
  }
}

}  // namespace
}  // namespace quorvel::app
