// The desktop record as sent and the cloud's answer as read.
#include <string>

#include <gtest/gtest.h>

#include "cloud/desktop.hpp"
#include "platform/json/json_text.hpp"

namespace quorvel::cloud {
namespace {

// Goes through the real JSON writer, so the tests compare the exact text, key order included.
std::string text(const DesktopRecord& record) {
  return platform::json::dump_json(desktop_record_json(record));
}

TEST(DesktopRecord, KeysInOrderAndTheFailureOnlyWhenThereIsOne) {
  DesktopRecord record;
  record.name = "studio";
  record.version = "1.2.3";
  EXPECT_EQ(text(record), R"({"name":"studio","platform":"linux","version":"1.2.3","bridge":1,)"
                          R"("background":false})");

  // A missing name is still sent, as null, whereas a missing updateFailure drops its key.
  record.name.reset();
  record.background = true;
  record.updateFailure = UpdateFailure{"signature", "1.3.0"};
  EXPECT_EQ(text(record),
            R"({"name":null,"platform":"linux","version":"1.2.3","bridge":1,"background":true,)"
            R"("updateFailure":{"reason":"signature","version":"1.3.0"}})");
}

TEST(DesktopRecord, PlatformWords) {
  EXPECT_EQ(platform_word(Platform::macos), "macos");
  EXPECT_EQ(platform_word(Platform::windows), "windows");
  // The enumerator has a trailing underscore because some compilers predefine linux as a macro;
  // the word sent has none.
  EXPECT_EQ(platform_word(Platform::linux_), "linux");
  EXPECT_EQ(platform_word(Platform::ios), "ios");
  EXPECT_EQ(platform_word(Platform::android), "android");
}

TEST(DesktopAnswer, ReadsTheIdAndToleratesTheRest) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: read
  };
  // Unknown keys are ignored and a null name is accepted, but a null online is an error. A
  // repeated id is refused instead of letting the last one win.
  const Case cases[] = {
      {R"({"id":"d-1"})", nullptr},
      {R"({"id":"d-1","name":null,"platform":"linux","version":"1","bridge":1,)"
       R"("background":true,"online":true,"lastSeenAt":5,"extra":[1]})",
       nullptr},
      {R"({"name":"x"})", "missing field `id`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":"d","online":null})", "online"},
      {"null", "expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto desktop = decode_desktop(c.body);
    if (!c.error) {
      ASSERT_TRUE(desktop) << desktop.error();
      EXPECT_EQ(desktop->id, "d-1");
    } else {
      ASSERT_FALSE(desktop);
      // Just a part of the message is compared, so the cases pin what is named as wrong and not
      // the full wording.
      EXPECT_NE(desktop.error().find(c.error), std::string::npos) << desktop.error();
    }
  }
  // Left out is not the same as null: without the keys, both flags read as false.
  auto bare = decode_desktop(R"({"id":"d-1"})");
  EXPECT_FALSE(bare->online);
  EXPECT_FALSE(bare->background);
}

}  // namespace
}  // namespace quorvel::cloud
