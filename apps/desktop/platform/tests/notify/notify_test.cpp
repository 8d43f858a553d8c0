// Notifications reach the service on the session bus as written, with the body escaped exactly
// when the service reads markup, and every failure comes back as an error.
#include "notify/notify.hpp"

#include <gtest/gtest.h>

#include "notification_service.hpp"

namespace quorvel::platform::notify {
namespace {

using namespace std::chrono_literals;
using testing::NotificationService;
using testing::NotificationServiceOptions;

TEST(EscapeMarkup, WritesTheFiveSpecialCharactersAsEntities) {
  EXPECT_EQ(escape_markup(R"(<b>Tom & "Jerry's"</b>)"),
            "&lt;b&gt;Tom &amp; &quot;Jerry&apos;s&quot;&lt;/b&gt;");
  EXPECT_EQ(escape_markup("plain {} text"), "plain {} text");
  // An ampersand that already begins an entity is escaped again, so "&amp;" becomes "&amp;amp;"
  // and a markup reader displays the text as it was given.
  EXPECT_EQ(escape_markup("&amp;"), "&amp;amp;");
}

TEST(Notify, TheBodyIsEscapedOnlyForAServiceThatReadsMarkup) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    const char* body;
  };
  // Both cases send the same text, so the capability list alone decides the expected body. The
  // braces must arrive unchanged, which would fail if the text were ever used as a format string.
  const std::vector<Case> cases{
      {"markup", {"body", "body-markup"}, "Fun &amp; Games &lt;i&gt;2&lt;/i&gt; on {}"},
      {"plain", {"body"}, "Fun & Games <i>2</i> on {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationServiceOptions options;
    options.capabilities = c.capabilities;
    // Each case starts its own service, destroyed at the end of the pass, so received() holds just
    // the one notification of this case.
    auto service = NotificationService::start(options);
    ASSERT_TRUE(service) << "the stand-in could not own the service's name";
    auto id = show_notification(
        {"app.quorvel.desktop", "Fun & Games <i>2</i> is on {}", "Fun & Games <i>2</i> on {}"});
    ASSERT_TRUE(id) << id.error();
    auto got = service->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, *id);
    EXPECT_EQ(got[0].app_name, "app.quorvel.desktop");
    EXPECT_EQ(got[0].summary, "Fun & Games <i>2</i> is on {}") << "the summary is never markup";
    EXPECT_EQ(got[0].body, c.body);
  }
}

TEST(Notify, TextThatIsNotUtf8IsRepairedNotRefused) {
  NotificationServiceOptions options;
  options.capabilities = {"body"};
  auto service = NotificationService::start(options);
  ASSERT_TRUE(service);
  // The explicit length keeps the zero byte in the body; built from the bare literal, the string
  // would end at it and hold just "a".
  auto id = show_notification({"app", std::string("Game\xff", 5), std::string("a\0b", 3)});
  ASSERT_TRUE(id) << id.error();
  auto got = service->received();
  ASSERT_EQ(got.size(), 1u);
  // The byte 0xFF cannot occur in UTF-8 and turns into U+FFFD, encoded as EF BF BD. The zero byte
  // in the body becomes a space.
  EXPECT_EQ(got[0].summary, "Game\xEF\xBF\xBD");
  EXPECT_EQ(got[0].body, "a b");
}

TEST(Notify, FailuresComeBackAsErrors) {
  {
    NotificationServiceOptions options;
    options.refuse = true;
    auto service = NotificationService::start(options);
    ASSERT_TRUE(service);
    auto id = show_notification({"app", "s", "b"});
    EXPECT_FALSE(id);
    // The refused notification still counts as received, which shows that the error came from the
    // service's reply and not from a failure to send.
    EXPECT_EQ(service->received().size(), 1u);
  }
  {
    NotificationServiceOptions options;
    options.delay = 2s;
    auto service = NotificationService::start(options);
    ASSERT_TRUE(service);
    // The limit of 300 ms runs out long before the 2 s delay, so the call has to return without
    // the reply.
    auto id = show_notification({"app", "s", "b"}, 300ms);
    EXPECT_FALSE(id) << "a service that does not answer in time is a failure";
  }
  // Nobody owns the name now.
  auto id = show_notification({"app", "s", "b"}, 2000ms);
  EXPECT_FALSE(id);
}

}  // namespace
}  // namespace quorvel::platform::notify
