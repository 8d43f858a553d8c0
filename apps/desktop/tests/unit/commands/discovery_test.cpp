// The discovery commands' pure parts: the typed address's argument check, the records and
// payloads the page receives, the log line, and the discovery counter.
#include "commands/discovery.hpp"
#include "commands/arguments.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quorvel::app {
namespace {

using vantle::Transport;

// The blanks are removed before the length is counted, so a text made only of blanks fails as too
// short. Blanks outside ASCII are removed as well, not just spaces, tabs and line ends.
TEST(AddressArgs, TrimmedThenOneTo255Characters) {
  // Two bytes in UTF-8, so 255 of them take 510 bytes. A limit counted in bytes would refuse the
  // address that must pass here.
  const std::string e_acute = "\xc3\xa9";
  std::string chars_255;
  for (int i = 0; i < 255; ++i) chars_255 += e_acute;
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string want;  // the address, or the detail of the refusal
    bool ok;
  };
  const std::vector<Case> cases{
      {"blanks around", {{"address", " \t192.168.0.189:8843\n"}}, "192.168.0.189:8843", true},
      {"unicode blanks around", {{"address", "\xe3\x80\x80vt.local\xc2\xa0"}}, "vt.local", true},
      {"unknown keys ignored", {{"address", "10.0.0.2"}, {"port", 1}}, "10.0.0.2", true},
      // Characters, not bytes: 255 two-byte characters pass.
      {"255 characters", {{"address", chars_255}}, chars_255, true},
      {"256 characters", {{"address", chars_255 + "x"}}, "", false},
      {"blanks only", {{"address", " \u3000 "}}, "", false},
      {"empty", {{"address", ""}}, "", false},
      {"missing", nlohmann::json::object(), "missing field `address`", false},
      {"null arguments", nullptr, "missing field `address`", false},
      {"not a string",
       {{"address", 8843}},
       "invalid type: integer, expected a string at `address`",
       false},
      {"not an object", nlohmann::json::array({"10.0.0.2"}), "arguments must be an object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_address_args(c.args);
    if (c.ok) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, c.want);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "invalid_args");
    // An empty want in a refused row stands for the length message, which three rows share; the
    // other rows spell out their own detail.
    const std::string detail =
        c.want.empty() ? "address must be between 1 and 255 characters" : c.want;
    EXPECT_EQ(read.error().message, "That request was not understood: " + detail + ".");
  }
}

// Comparing the dumped text pins the key order, which a comparison of parsed objects would not.
// Absent optionals are written as null, so the page finds the same seven keys for any Vantle.
TEST(DiscoveredVantleJson, EveryKeyInItsOrderAndNamesAsPlainText) {
  vantle::DiscoveredVantle found;
  found.address = "[fe80::1]:8843";
  found.transport = Transport::typed;
  EXPECT_EQ(write_discovered_vantle(found).dump(),
            R"({"address":"[fe80::1]:8843","fingerprint":null,"name":null,"model":null,)"
            R"("os":null,"transport":"typed","paired":false})");

  found.fingerprint = std::string(64, 'a');
  // Markup and quotes in a name must come through unchanged. Nothing is escaped for HTML at this
  // point, so whoever shows the name has to treat it as text.
  found.name = R"x(<img src=x onerror="alert(1)"> "Den")x";
  found.model = "";
  found.os = "VantleOS 3";
  found.transport = Transport::sweep;
  found.paired = true;
  auto json = write_discovered_vantle(found);
  EXPECT_EQ(json["name"], *found.name);
  // An empty model stays an empty string; only an absent one becomes null.
  EXPECT_EQ(json["model"], "");
  EXPECT_EQ(json["transport"], "sweep");
  EXPECT_TRUE(json.dump().ends_with(R"("os":"VantleOS 3","transport":"sweep","paired":true})"));
}

// The run's id is written beside the Vantle, not inside it, so the nested object has the same
// shape as the record written on its own.
TEST(DiscoveryPayloads, FoundAndFinishedWithTheRunsId) {
  vantle::DiscoveredVantle found;
  found.address = "10.0.0.7:8843";
  found.transport = Transport::mdns;
  EXPECT_EQ(vantle_found_payload("d-3", found).dump(),
            R"({"discoveryId":"d-3","vantle":{"address":"10.0.0.7:8843","fingerprint":null,)"
            R"("name":null,"model":null,"os":null,"transport":"mdns","paired":false}})");

  // One outcome is written in two forms: the payload names the transports in lower case, the log
  // line with a capital. An empty list of transports still gives valid text in both.
  struct Case {
    std::vector<Transport> tried;
    std::size_t found;
    const char* payload;
    const char* line;
  };
  const std::vector<Case> cases{
      {{Transport::mdns, Transport::sweep, Transport::remembered},
       2,
       R"({"discoveryId":"d-1","tried":["mdns","sweep","remembered"],"found":2})",
       "looked for Vantles ([Mdns, Sweep, Remembered]): 2 found"},
      {{Transport::mdns, Transport::sweep},
       0,
       R"({"discoveryId":"d-1","tried":["mdns","sweep"],"found":0})",
       "looked for Vantles ([Mdns, Sweep]): 0 found"},
      {{}, 0, R"({"discoveryId":"d-1","tried":[],"found":0})", "looked for Vantles ([]): 0 found"},
  };
  for (const auto& c : cases) {
    const vantle::DiscoveryOutcome outcome{c.tried, c.found};
    EXPECT_EQ(discovery_finished_payload("d-1", outcome).dump(), c.payload);
    EXPECT_EQ(discovery_log_line(outcome), c.line);
  }
}

// The counter holds the last number handed out. After d-1 and d-2, the 8 threads take 500 ids
// each, so 4000 more bring it to 4002.
TEST(DiscoveryCounter, IdsStartAtOneAndNeverRepeatAcrossThreads) {
  // Taking an id touches only the counter, so both pointers can be null.
  Native native(nullptr, nullptr);
  EXPECT_EQ(next_discovery_id(native), "d-1");
  EXPECT_EQ(next_discovery_id(native), "d-2");

  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<std::string>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own vector, so no lock is needed. The outer vector has its full
    // size before the first thread starts, which keeps these references valid.
    threads.emplace_back([&native, &mine = taken[t]] {
      for (int i = 0; i < kEach; ++i) mine.push_back(next_discovery_id(native));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  // The set drops duplicates, so a size of 4000 proves that no id was handed out twice.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  // The last id must be d-4002. Together with the size and the absence of d-2, this shows that the
  // threads carried on from where the first two calls stopped.
  EXPECT_TRUE(all.contains(discovery_id(2 + kThreads * kEach)));
  EXPECT_FALSE(all.contains("d-2"));
  EXPECT_EQ(native.discovery.load(), std::uint64_t{2 + kThreads * kEach});
}

}  // namespace
}  // namespace quorvel::app
