/*
 * Runs the probing of known Vantles and the discovery of new ones against fake Vantles on loopback
 * addresses. An Env holds what a run reads and writes: the known list, the tokens and the
 * companion tool's files. A test fills these first, runs the probe to its end, then compares the
 * returned views or reported hits with the list as it is stored afterwards. The last tests call
 * run_discovery directly to check its limits and how it deals with a failing source.
 */
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery_support.hpp"
#include "vantle/discover.hpp"
#include "vantle/probe_known.hpp"

namespace quorvel::vantle {
namespace {

using namespace discovery_test;

// Each fake gets a loopback host of its own, so several can run side by side and be told apart by
// address as well as by name.
testing::FakeVantleOptions named(const char* host, const char* name) {
  testing::FakeVantleOptions options;
  options.address = host;
  options.info.name = name;
  return options;
}

// Builds the stored entry that matches a fake, with the fingerprint worked out from the same info
// the fake reports. The address is passed separately so that a test can store an outdated one.
// seenAt is 1 ms, low enough that a refresh shows.
KnownVantle entry_for(const testing::FakeVantleOptions& o, std::string address) {
  return KnownVantle{fingerprint_of(o.info), o.info.name, o.info.model, o.info.os,
                     std::move(address),     1,           std::nullopt};
}

TEST(ProbeKnown, NoListGivesNoViews) {
  Env env;
  EXPECT_TRUE(run_sync(probe_known_vantles(env.ctx, ProbeMode::quick)).empty());
  EXPECT_TRUE(run_sync(probe_known_vantles(env.ctx, ProbeMode::full)).empty());
}

// The first Vantle is running and the second has no fake behind it, yet both are unreachable in
// the views because quick mode does not ask. Only the first has a token in the keyring, and that
// alone decides `paired`.
TEST(ProbeKnown, QuickModeTellsPairedFromTheKeyringAloneAndSendsNothing) {
  Env env;
  auto a = named("127.0.0.2", "A");
  auto b = named("127.0.0.3", "B");
  testing::FakeVantle fa(a);
  auto seen_a = entry_for(a, fa.address_text());
  seen_a.seenAt = 1797578134825;
  env.save_known({seen_a, entry_for(b, "127.0.0.3:1")});
  env.put_token(fingerprint_of(a.info), "tok");
  const auto before = env.known();
  auto views = run_sync(probe_known_vantles(env.ctx, ProbeMode::quick));
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views[0].paired);
  EXPECT_FALSE(views[1].paired);
  // The file keeps milliseconds; a view holds whole seconds.
  EXPECT_EQ(views[0].known.seenAt, 1797578134u);
  EXPECT_EQ(views[1].known.seenAt, 0u);
  EXPECT_FALSE(views[0].reachable || views[1].reachable);
  // The first fake was listening the whole time, so a count of zero shows that nothing was sent to
  // it. The stored list must be unchanged as well.
  EXPECT_EQ(fa.request_count(), 0u);
  EXPECT_EQ(env.known(), before);
}

TEST(ProbeKnown, FullModeProbesEveryEntryInFileOrder) {
  Env env;
  // Keeps the wait for the stalled fake short.
  env.ctx->request_timeout = std::chrono::milliseconds(500);
  auto accepted = named("127.0.0.2", "Accepted");
  auto refused = named("127.0.0.3", "Refused");
  auto slow = named("127.0.0.4", "Slow");
  auto off = named("127.0.0.5", "Off");
  auto moved = named("127.0.0.6", "Moved");
  testing::FakeVantle f_accepted(accepted), f_refused(refused), f_slow(slow), f_moved(moved);
  f_accepted.set_tokens({"tok"});
  f_refused.set_tokens({"other"});
  f_slow.set_tokens({"tok"});
  // This Vantle runs, but its answer to the apps request never comes, so whether it takes the
  // token stays unknown.
  f_slow.script("GET", "/v1/apps", testing::ScriptedAnswer::stall());
  f_moved.set_tokens({"tok"});
  env.save_known(
      {entry_for(accepted, f_accepted.address_text()), entry_for(refused, f_refused.address_text()),
       entry_for(slow, f_slow.address_text()), entry_for(off, silent_address("127.0.0.5")),
       entry_for(moved, silent_address("127.0.0.6"))});
  // Moved is stored with an address where nothing answers. Its present address appears only in the
  // companion tool's config, so the probe has to look there to find it.
  env.write_companion("config.json", "{\"defaultVantle\":\"" + f_moved.address_text() + "\"}");
  // A token is kept for all five, so a difference in `paired` below comes from what the Vantles
  // answered and not from the keyring.
  for (const auto* o : {&accepted, &refused, &slow, &off, &moved})
    env.put_token(fingerprint_of(o->info), "tok");

  auto views = run_sync(probe_known_vantles(env.ctx, ProbeMode::full));
  ASSERT_EQ(views.size(), 5u);
  struct Want {
    const char* name;
    bool paired;
    bool reachable;
  };
  // Only an actual refusal of the token makes a Vantle unpaired. One that is slow or switched off
  // has said nothing about the token and stays paired. Refused is still reachable, since it did
  // answer.
  const Want want[] = {{"Accepted", true, true},
                       {"Refused", false, true},
                       {"Slow", true, true},
                       {"Off", true, false},
                       {"Moved", true, true}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(views[i].known.name, want[i].name);
    EXPECT_EQ(views[i].paired, want[i].paired) << want[i].name;
    EXPECT_EQ(views[i].reachable, want[i].reachable) << want[i].name;
  }
  // The address that was found goes into both the view and the stored list. The new seenAt is
  // stored too, in milliseconds, and the view shows it divided by 1000.
  EXPECT_EQ(views[4].known.address, f_moved.address_text());
  EXPECT_EQ(env.known()[4].address, f_moved.address_text());
  EXPECT_GT(*env.known()[4].seenAt, 1u);
  EXPECT_EQ(views[4].known.seenAt, *env.known()[4].seenAt / 1000);
}

// Both Vantles are found through the companion tool's token file, but only one of them is in the
// known list. That one gets its new address stored, while the other is passed to the callback and
// must not be added.
TEST(DiscoverAndRemember, RefreshesKnownVantlesAndReportsNewOnesWithoutRememberingThem) {
  Env env;
  auto known = named("127.0.0.2", "Known");
  auto stranger = named("127.0.0.3", "Stranger");
  testing::FakeVantle f_known(known), f_stranger(stranger);
  f_known.set_tokens({"tok"});
  // Known under an old address; both are listed by the companion tool.
  env.save_known({entry_for(known, silent_address("127.0.0.4"))});
  env.put_token(fingerprint_of(known.info), "tok");
  env.write_companion("tokens.json", "{\"" + f_known.address_text() + "\":\"x\",\"" +
                                         f_stranger.address_text() + "\":\"y\"}");

  std::vector<DiscoveredVantle> seen;
  std::optional<std::string> address_when_heard;
  DiscoveredCallback found = [&](DiscoveredVantle v) {
    // The known entry is refreshed before the page hears of it.
    if (v.name == "Known") address_when_heard = env.known()[0].address;
    seen.push_back(std::move(v));
  };
  auto outcome = run_sync(discover_and_remember(env.ctx, found));
  EXPECT_EQ(address_when_heard, f_known.address_text());
  EXPECT_EQ(outcome.tried, std::vector<Transport>{Transport::remembered});
  EXPECT_EQ(outcome.found, 2u);
  ASSERT_EQ(seen.size(), 2u);
  // Probes may finish in either order, so the results are sorted by name before they are compared.
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(seen[0].name, "Known");
  EXPECT_TRUE(seen[0].paired);
  EXPECT_EQ(seen[0].transport, Transport::remembered);
  EXPECT_EQ(seen[1].name, "Stranger");
  EXPECT_FALSE(seen[1].paired);
  auto list = env.known();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address, f_known.address_text());
}

TEST(RunDiscovery, ReportsEachAddressOnceAndKeepsSixteenProbesInFlightAtMost) {
  // Twenty addresses that accept but never answer, and one real Vantle listed twice.
  std::vector<std::unique_ptr<testing::FakeVantle>> stalls;
  // With the other ways of searching turned off, the remembered addresses are the only source and
  // the timing below depends on them alone.
  DiscoverOptions options = new_discover_options({}, false, MdnsSetting::off);
  options.probe_timeout = std::chrono::milliseconds(600);
  for (int i = 0; i < 20; ++i) {
    testing::FakeVantleOptions o;
    o.address = "127.0.0." + std::to_string(10 + i);
    o.threads = 1;
    stalls.push_back(std::make_unique<testing::FakeVantle>(o));
    // The connection is accepted but never answered, so each of these probes holds its place until
    // the 600 ms timeout.
    stalls.back()->set_accept_only(true);
    options.remembered.push_back(addr(stalls.back()->address_text()));
  }
  testing::FakeVantle real(named("127.0.0.2", "Real"));
  // The same address goes in twice and must be probed and reported once. It stands behind the
  // twenty stalled ones, so it also shows that they do not keep later addresses from being
  // reached.
  options.remembered.push_back(addr(real.address_text()));
  options.remembered.push_back(addr(real.address_text()));

  std::vector<ProbeHit> hits;
  FoundCallback found = [&hits](ProbeHit h) { hits.push_back(std::move(h)); };
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_sync(run_discovery(shared_client(), options, found));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.tried, std::vector<Transport>{Transport::remembered});
  EXPECT_EQ(outcome.found, 1u);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].info.name, "Real");
  // Sixteen stalled probes fill the first wave; the other four wait for a second one.
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  std::uint64_t connections = 0;
  for (auto& s : stalls) connections += s->connection_count();
  // Twenty connections for twenty stalled addresses: a probe that timed out is not tried again.
  EXPECT_EQ(connections, 20u);
}

}  // namespace
}  // namespace quorvel::vantle

namespace quorvel::vantle {
namespace {

using namespace discovery_test;

// The source's start hook throws before an address is probed. The run must still end normally,
// with the source listed as tried, nothing found and one line logged that names the task and the
// reason.
TEST(RunDiscovery, ASourceThatFailsEndsItsPartOfTheRunAndIsLogged) {
  // The logger may be called from the runtime's threads while the test waits, so the lines are
  // guarded by a mutex.
  std::mutex mutex;
  std::vector<std::string> lines;
  platform::set_spawn_logger([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  testing::FakeVantle real;
  DiscoverOptions options =
      new_discover_options({addr(real.address_text())}, false, MdnsSetting::off);
  options.on_source_start = [](Transport) { throw std::runtime_error("the source broke"); };
  std::size_t calls = 0;
  FoundCallback found = [&calls](ProbeHit) { ++calls; };
  auto outcome = testing::run_on(testing::runtime(), run_discovery(shared_client(), options, found),
                                 std::chrono::seconds(20));
  // The logger refers to `lines` and `mutex` by reference, so it has to be taken out before they
  // go out of scope.
  platform::set_spawn_logger(nullptr);
  EXPECT_EQ(outcome.tried, std::vector<Transport>{Transport::remembered});
  EXPECT_EQ(outcome.found, 0u);
  EXPECT_EQ(calls, 0u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "task `discovery at remembered addresses` failed: the source broke"});
}

}  // namespace
}  // namespace quorvel::vantle
