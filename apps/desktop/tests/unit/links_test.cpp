#include "links.hpp"

#include <gtest/gtest.h>

#include "routes.hpp"
#include "shell/link_queue.hpp"

namespace quorvel::app {
namespace {

// Links that arrive when the list is full are dropped, and older ones are not pushed out, so l0
// stays first. The twenty links overflow the list only while kMaxKeptLinks is below twenty.
TEST(LinkQueue, KeepsTheFirstSixteenLinksInOrder) {
  auto site = parse_url("https://quorvel.example");
  ASSERT_TRUE(site);
  Shell shell(*site, "0.1.31", "https://download.quorvel.example", nullptr);
  for (int i = 0; i < 20; ++i) queue_link(shell, "quorvel://game/l" + std::to_string(i));
  // The lambda returns a copy of the list, so the checks below work outside the access to the
  // shared state.
  auto kept = shell.state.with([](const ShellState& s) { return s.links; });
  ASSERT_EQ(kept.size(), kMaxKeptLinks);
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i], "quorvel://game/l" + std::to_string(i));
}

TEST(FirstLinkArgument, TakesTheFirstAfterTheProgramPathIgnoringCase) {
  EXPECT_EQ(first_link_argument({"/q", "QUORVEL://open", "quorvel://pair"}), "QUORVEL://open");
  EXPECT_EQ(first_link_argument({"/q", "--background", "quorvel://pair"}), "quorvel://pair");
  EXPECT_EQ(first_link_argument({"quorvel://open"}), std::nullopt);  // the program path
  EXPECT_EQ(first_link_argument({"/q", "quorvel"}), std::nullopt);
  // The link has to begin the argument; one in the middle of other text does not count.
  EXPECT_EQ(first_link_argument({"/q", "see quorvel://open"}), std::nullopt);
}

TEST(DeepLinks, AcceptOnlyTheFourForms) {
  struct Case {
    std::string text;
    std::optional<DeepLink::Kind> kind;
  };
  const std::string ulid = "01HZY3K5N8Q2W7E4R6T9Y1U3IO";  // has I, O and U: not a ULID
  const std::string good_ulid = "01HZY3K5N8Q2W7E4R6T9Y1V3BC";
  // What follows "game/" decides the kind: a lower-case code gives game_by_code and an upper-case
  // ULID gives game_by_app. The same characters in the other case are refused, as ABC123 and the
  // lower-case ULID show.
  for (const auto& c : std::vector<Case>{
           {"quorvel://open", DeepLink::Kind::open},
           {"quorvel://pair", DeepLink::Kind::pair},
           {"quorvel://open/", std::nullopt},
           {"quorvel://pair/x", std::nullopt},
           {"quorvel://open?x=1", std::nullopt},
           {"quorvel://game/abc123", DeepLink::Kind::game_by_code},
           {"quorvel://game/ABC123", std::nullopt},
           {"quorvel://game/abi123", std::nullopt},
           {"quorvel://game/" + good_ulid, DeepLink::Kind::game_by_app},
           {"quorvel://game/" + ulid, std::nullopt},
           {"quorvel://game/" + std::string("01hzy3k5n8q2w7e4r6t9y1v3bc"), std::nullopt},
           {"quorvel://job/" + good_ulid, DeepLink::Kind::job},
           {"QUORVEL://open", std::nullopt},
           {"quorvel:open", std::nullopt},
           {"quorvel://open" + std::string(51, 'x'), std::nullopt},
       }) {
    auto link = parse_deep_link(c.text);
    EXPECT_EQ(link ? std::optional(link->kind) : std::nullopt, c.kind) << c.text;
    if (link) {
      // An accepted link must turn back into exactly the text it came from. This works because
      // variants such as a closing slash or an upper-case scheme are refused and not normalised.
      EXPECT_EQ(deep_link_text(*link), c.text);
    }
  }
  EXPECT_FALSE(parse_deep_link("quorvel://job/" + good_ulid + std::string(25, 'A')));  // 65 bytes
}

// A job whose app id is a ULID leads to that game's page, while "game-one" gives only the log
// line. Among the failures here, not_paired alone has a route, to the list of Vantles. Failures
// are logged under the link's id, since they carry no job record.
TEST(JobLinks, TheEndChoosesTheLogLineAndTheRoute) {
  const std::string link_id = "01HZY3K5N8Q2W7E4R6T9Y1V3BC";
  const std::string app_id = "01HZY3K5N8Q2W7E4R6T9Y1V3AP";
  auto job = [&](std::string status, std::string app) {
    cloud::VantleJob j;
    j.id = "01HZY3K5N8Q2W7E4R6T9Y1V3J2";  // the record's own id is the one logged
    j.vantleId = "v";
    j.appId = std::move(app);
    j.status = std::move(status);
    return JobLinkEnd(std::move(j));
  };
  // The optional third text is what the Vantle itself said; when present, it is added to the log
  // line after a dash.
  auto failed = [](std::string code, std::string message,
                   std::optional<std::string> said = std::nullopt) {
    return JobLinkEnd(std::unexpect, core::CoreError{std::move(code), std::move(message),
                                                     std::move(said), std::nullopt});
  };
  struct Case {
    JobLinkEnd end;
    JobLinkOutcome outcome;
  };
  const Case cases[] = {
      {job("claimed", app_id),
       {"job 01HZY3K5N8Q2W7E4R6T9Y1V3J2 is claimed", "/library/game/" + app_id}},
      {job("installing", app_id),
       {"job 01HZY3K5N8Q2W7E4R6T9Y1V3J2 is installing", "/library/game/" + app_id}},
      {job("queued", "game-one"), {"job 01HZY3K5N8Q2W7E4R6T9Y1V3J2 is queued", std::nullopt}},
      {failed("not_paired", "Pair this Vantle first."),
       {"job " + link_id + " was not started: Pair this Vantle first.", "/library/vantles"}},
      {failed("vantle_refused", "The Vantle refused.", "busy"),
       {"job " + link_id + " was not started: The Vantle refused. \u2014 the Vantle said: busy",
        std::nullopt}},
      {failed("signed_out", "Sign in first."),
       {"job " + link_id + " was not started: Sign in first.", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job_link_outcome(link_id, c.end), c.outcome) << c.outcome.log_line;
  }
}

}  // namespace
}  // namespace quorvel::app
