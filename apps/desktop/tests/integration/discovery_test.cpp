// The discovery commands in one process, on the program's own assembly of the core, against fake
// Vantles on loopback addresses: the sweep and mDNS are off (they run only in the namespace
// test), so a run looks at the remembered addresses alone.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "command_call.hpp"
#include "discovery_world.hpp"
#include "fake_vantle.hpp"
#include "scripted_answer.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeVantle;
using testing::ScriptedAnswer;

std::string fingerprint_of(const testing::FakeVantleInfo& info) {
  return *vantle::identity_fingerprint(
      vantle::VantleInfo{info.capabilities, info.model, info.name, info.os});
}

// A loopback address where nothing listens.
std::string silent_address() {
  FakeVantle gone;
  std::string text = gone.address_text();
  gone.stop();
  return text;
}

class DiscoveryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.start(CoreTestHooks{.allow_loopback = true, .no_sweep = true, .no_mdns = true});
  }

  // The envelope the call was answered with.
  nlohmann::json call(std::string name, nlohmann::json args = nullptr) {
    return e2e::call_command(world_.app, std::move(name), std::move(args), 20s);
  }

  // A paired Vantle (its token stored and accepted) and one whose info gives neither model nor
  // name, both remembered, and a remembered address where nothing answers.
  void remember_two_and_a_silent_one() {
    testing::FakeVantleInfo nameless;
    nameless.model.reset();
    nameless.name.reset();
    nameless_.set_info(nameless);
    const std::string fp = fingerprint_of(testing::FakeVantleInfo{});
    world_.secrets->put("vantle-token." + fp, std::string(testing::kFakeVantleToken));
    world_.save_known({
        {fp, "Old name", std::nullopt, std::nullopt, paired_.address_text(), 1, std::nullopt},
        {std::string(64, 'b'), std::nullopt, std::nullopt, std::nullopt, nameless_.address_text(),
         1, std::nullopt},
        {std::string(64, 'c'), std::nullopt, std::nullopt, std::nullopt, silent_address(), 1,
         std::nullopt},
    });
  }

  nlohmann::json paired_record(std::string_view transport) const {
    return {{"address", paired_.address_text()},
            {"fingerprint", fingerprint_of(testing::FakeVantleInfo{})},
            {"name", "Test Vantle"},
            {"model", "VT-100"},
            {"os", "VantleOS 3"},
            {"transport", transport},
            {"paired", true}};
  }
  nlohmann::json nameless_record() const {
    return {{"address", nameless_.address_text()},
            {"fingerprint", nullptr},
            {"name", nullptr},
            {"model", nullptr},
            {"os", "VantleOS 3"},
            {"transport", "remembered"},
            {"paired", false}};
  }

  e2e::DiscoveryWorld world_;
  e2e::EventRecorder events_;
  FakeVantle paired_;
  FakeVantle nameless_;
};

TEST_F(DiscoveryCommands, EachCallAnswersTheNextIdAtOnceAndItsRunIsLogged) {
  EXPECT_EQ(call("qv_discover", {{"ignored", 1}}),
            (nlohmann::json{{"ok", {{"discoveryId", "d-1"}}}}));
  EXPECT_EQ(call("qv_discover", "not even an object"),
            (nlohmann::json{{"ok", {{"discoveryId", "d-2"}}}}));
  // Both runs end (no page listens here, so their events are dropped) and are logged.
  const std::string line = " vantles: looked for Vantles ([]): 0 found";
  for (int i = 0; i < 500; ++i) {
    const auto text = world_.log_text();
    auto first = text.find(line);
    if (first != std::string::npos && text.find(line, first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto text = world_.log_text();
  auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << text;
}

TEST_F(DiscoveryCommands, ARunReportsEachVantleOnceThenItsEnd) {
  remember_two_and_a_silent_one();
  auto started = start_discovery(world_.native, events_.sink());
  EXPECT_EQ(started.dump(), R"({"discoveryId":"d-1"})");
  ASSERT_TRUE(events_.wait_finished("d-1"));
  auto [found, finished] = events_.run("d-1");
  EXPECT_EQ(finished,
            (nlohmann::json{{"discoveryId", "d-1"}, {"tried", {"remembered"}}, {"found", 2}}));
  ASSERT_EQ(found.size(), 2u);
  std::set<nlohmann::json> got(found.begin(), found.end());
  EXPECT_EQ(got, (std::set<nlohmann::json>{paired_record("remembered"), nameless_record()}));
  EXPECT_NE(world_.log_text().find(" vantles: looked for Vantles ([Remembered]): 2 found"),
            std::string::npos);
  // The known Vantle that answered was refreshed; none was added.
  auto known = world_.known();
  ASSERT_EQ(known.size(), 3u);
  EXPECT_EQ(known[0].name, "Test Vantle");
  EXPECT_GT(known[0].seenAt.value_or(0), 1);
  EXPECT_EQ(known[1].seenAt, 1);
}

TEST_F(DiscoveryCommands, ARunThatEndsAfterANewerOneStartedSpeaksOnlyForItself) {
  remember_two_and_a_silent_one();
  // The paired Vantle answers the first run's probe late, after the second run has started.
  paired_.script_once("GET", "/vantle/info", ScriptedAnswer::default_after(1500ms));
  EXPECT_EQ(start_discovery(world_.native, events_.sink())["discoveryId"], "d-1");
  std::this_thread::sleep_for(300ms);
  const std::size_t before_second = events_.events().size();
  EXPECT_EQ(start_discovery(world_.native, events_.sink())["discoveryId"], "d-2");
  ASSERT_TRUE(events_.wait_finished("d-1"));
  ASSERT_TRUE(events_.wait_finished("d-2"));

  for (const char* id : {"d-1", "d-2"}) {
    SCOPED_TRACE(id);
    auto [found, finished] = events_.run(id);
    EXPECT_EQ(finished["found"], 2);
    std::set<nlohmann::json> got(found.begin(), found.end());
    EXPECT_EQ(got, (std::set<nlohmann::json>{paired_record("remembered"), nameless_record()}));
  }
  // The late answer went out under the first run's id, after the second run began.
  const auto all = events_.events();
  std::size_t late = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == "qv:vantle_found" && all[i].payload["discoveryId"] == "d-1" &&
        all[i].payload["vantle"]["address"] == paired_.address_text())
      late = i;
  }
  ASSERT_LT(late, all.size());
  EXPECT_GE(late, before_second);
}

TEST_F(DiscoveryCommands, ProbeAnswersWhatIsAtATypedAddress) {
  world_.secrets->put("vantle-token." + fingerprint_of(testing::FakeVantleInfo{}),
                      std::string(testing::kFakeVantleToken));
  FakeVantle empty_info;
  empty_info.set_info_body("{}");
  FakeVantle refusing;
  refusing.script("GET", "/vantle/info", ScriptedAnswer::json(404, R"({"error":"nope"})"));
  // The same Vantle as paired_ by its info, but it refuses the stored token, or cannot say.
  FakeVantle revoked;
  revoked.set_tokens({"another-token"});
  FakeVantle undecided;
  undecided.script("GET", "/v1/apps", ScriptedAnswer::json(500, "{}"));
  auto unpaired_at = [&](const FakeVantle& at) {
    auto record = paired_record("typed");
    record["address"] = at.address_text();
    record["paired"] = false;
    return nlohmann::json{{"ok", record}};
  };
  const std::string silent = silent_address();
  auto err = [](const char* code, std::string message) {
    return nlohmann::json{{"err", {{"code", code}, {"message", std::move(message)}}}};
  };
  auto not_a_vantle = [&](const std::string& at) {
    return err("not_a_vantle", "Something answered at " + at + ", and it was not a Vantle.");
  };

  struct Case {
    const char* name;
    nlohmann::json args;
    nlohmann::json want;
  };
  const std::vector<Case> cases{
      {"found, blanks around",
       {{"address", "  " + paired_.address_text() + "\n"}},
       {{"ok", paired_record("typed")}}},
      {"found by its URL",
       {{"address", "http://" + paired_.address_text() + "/"}},
       {{"ok", paired_record("typed")}}},
      // A failed pairing check is no failure of the probe.
      {"found, the token refused", {{"address", revoked.address_text()}}, unpaired_at(revoked)},
      {"found, the token check unanswered",
       {{"address", undecided.address_text()}},
       unpaired_at(undecided)},
      {"an empty info answer",
       {{"address", empty_info.address_text()}},
       not_a_vantle(empty_info.address_text())},
      // The core keeps the refusal's status and words beside the sentence.
      {"a refused info request",
       {{"address", refusing.address_text()}},
       {{"err",
         {{"code", "not_a_vantle"},
          {"message",
           "Something answered at " + refusing.address_text() + ", and it was not a Vantle."},
          {"vantleMessage", "nope"},
          {"httpStatus", 404}}}}},
      {"nothing answers",
       {{"address", silent}},
       err("vantle_unreachable", "Nothing answered at " + silent + ".")},
      {"a public address",
       {{"address", "8.8.8.8"}},
       err("invalid_args",
           "A Vantle is on your own network: enter an address like 192.168.0.189, or a name "
           "ending .local.")},
      {"https",
       {{"address", "https://192.168.0.189"}},
       err("invalid_args", "A Vantle's address is plain http \u2014 there is no https on it.")},
      {"a host name",
       {{"address", "vantle.example.com"}},
       err("invalid_args",
           "A Vantle answers only to an IP address or a name ending .local, such as "
           "192.168.0.189.")},
      {"blank",
       {{"address", " "}},
       err("invalid_args",
           "That request was not understood: address must be between 1 and 255 characters.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("qv_probe_vantle", c.args), c.want);
  }
  // A probe remembers nothing and logs nothing.
  EXPECT_TRUE(world_.known().empty());
  EXPECT_EQ(world_.log_text().find(" vantles: "), std::string::npos);
}

}  // namespace
}  // namespace quorvel::app
