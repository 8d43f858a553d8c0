/*
 * Checks how a reference to a Vantle, a fingerprint or a typed address, turns into an entry, a
 * token and an api aimed at it, or into a coded error. The resolving tests set up an Env, usually
 * seed the saved list, the token and fake Vantles on loopback addresses, then call
 * resolve_known_vantle through run_sync. What happened is read from the returned value, the saved
 * list and, where a token must not leak, the requests the fakes recorded. The final test uses no
 * network and feeds hits straight into match_found_vantle.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "discovery_support.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::vantle {
namespace {

using namespace discovery_test;

// Only the address differs from the defaults, so two fakes built this way present the same Vantle
// at two hosts. The tests with a second or a new address depend on that.
testing::FakeVantleOptions at(const char* host) {
  testing::FakeVantleOptions options;
  options.address = host;
  return options;
}

// The entry carries the same fingerprint the tests store tokens under, so list and token belong
// together. Its seenAt of 1 is far in the past, which lets a test prove a refresh by finding a
// larger value.
KnownVantle entry_at(std::string address, std::optional<std::string> name = "Test Vantle") {
  return KnownVantle{fake_fingerprint(), std::move(name),    "VT-100",
                     "VantleOS 3",       std::move(address), 1,
                     std::nullopt};
}

TEST(Resolve, UnknownReferencesAreRefusedWithoutTraffic) {
  Env env;
  // Three ways to be unknown: text shaped like a fingerprint with no entry in the list, a public
  // address, and text that is neither. The error is the same for all three.
  for (const std::string& reference :
       {std::string(64, 'c'), std::string("8.8.8.8"), std::string("not a vantle")}) {
    auto resolved = run_sync(resolve_known_vantle(env.ctx, reference));
    ASSERT_FALSE(resolved) << reference;
    EXPECT_EQ(resolved.error(),
              core::coded_error("vantle_unknown", "This computer does not know that Vantle."))
        << reference;
  }
}

// The fake does answer, so the probe succeeds and the refusal comes from the missing token. The
// list file must not even be created, because only a Vantle with a token is remembered.
TEST(Resolve, ATypedAddressWithoutATokenIsNotPairedAndNotRemembered) {
  Env env;
  testing::FakeVantle fake(at("127.0.0.2"));
  auto resolved = run_sync(resolve_known_vantle(env.ctx, fake.address_text()));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().code, "not_paired");
  EXPECT_EQ(resolved.error().message, "Pair this Vantle first.");
  EXPECT_FALSE(fs::exists(env.data / "vantles.json"));
}

TEST(Resolve, ATypedAddressThatFailsItsProbeSaysWhy) {
  Env env;
  const auto silent = silent_address("127.0.0.2");
  // The message has to quote the address just as it was passed in. The code is shared with other
  // failures to reach a Vantle, so the text is what tells them apart.
  auto resolved = run_sync(resolve_known_vantle(env.ctx, silent));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().code, "vantle_unreachable");
  EXPECT_EQ(resolved.error().message, "Nothing answered at " + silent + ".");
}

TEST(Resolve, ATypedAddressWithATokenIsRememberedAndResolved) {
  Env env;
  testing::FakeVantle fake(at("127.0.0.2"));
  // The token is filed under the fingerprint, not the address. The resolver can find it only after
  // the probe has shown which Vantle answers at the typed address.
  env.put_token(fake_fingerprint(), std::string(testing::kFakeVantleToken));
  auto resolved = run_sync(resolve_known_vantle(env.ctx, fake.address_text()));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->token, testing::kFakeVantleToken);
  EXPECT_EQ(fmt_host_port(resolved->api.address), fake.address_text());
  EXPECT_EQ(resolved->known.address, fake.address_text());
  // Nothing was seeded in the list, so this one entry was written by the resolution, and its name
  // comes from what the fake said about itself.
  auto known = env.known();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].name, "Test Vantle");
}

TEST(Resolve, AKnownVantleTypedAtAnotherAddressResolvesToItsEntry) {
  // The same Vantle answers at a second address: no second entry, the known one is refreshed.
  Env env;
  testing::FakeVantle known_at(at("127.0.0.2"));
  testing::FakeVantle typed_at(at("127.0.0.3"));
  env.save_known({entry_at(known_at.address_text())});
  env.put_token(fake_fingerprint(), "tok");
  auto resolved = run_sync(resolve_known_vantle(env.ctx, typed_at.address_text()));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->known.fingerprint, fake_fingerprint());
  EXPECT_EQ(resolved->token, "tok");
  auto known = env.known();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].address, known_at.address_text());
  EXPECT_GT(*known[0].seenAt, 1u);
}

TEST(Resolve, AListThatCannotBeSavedFailsTheResolution) {
  // The data folder cannot be made: a typed Vantle with a token is not reported as resolved.
  Env env;
  testing::FakeVantle fake(at("127.0.0.2"));
  env.put_token(fake_fingerprint(), "tok");
  // The grandparent folder must exist before a plain file can take the place of the data folder's
  // parent. With a file there, creating the data folder below it fails. The token is already in
  // place, so the resolution gets past pairing and fails only when it writes the list.
  fs::create_directories(env.data.parent_path().parent_path());
  std::ofstream(env.data.parent_path(), std::ios::binary) << "a file";
  auto resolved = run_sync(resolve_known_vantle(env.ctx, fake.address_text()));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(),
            core::coded_error("error",
                              "This computer's list of Vantles could not be written (not a "
                              "directory)."));
}

TEST(Resolve, AKnownVantleAtItsAddressIsRefreshedEveryTime) {
  Env env;
  testing::FakeVantle fake(at("127.0.0.2"));
  env.save_known({entry_at(fake.address_text())});
  env.put_token(fake_fingerprint(), "tok");
  // The reference is the fingerprint here, so the address can only come from the list. The hit is
  // therefore marked as remembered, not as found by discovery.
  auto resolved = run_sync(resolve_known_vantle(env.ctx, fake_fingerprint()));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->hit.transport, Transport::remembered);
  EXPECT_EQ(resolved->token, "tok");
  EXPECT_GT(*env.known()[0].seenAt, 1u);
}

TEST(Resolve, AMovedVantleIsFoundAgainAndItsEntryRewritten) {
  Env env;
  testing::FakeVantle fake(at("127.0.0.3"));
  // The stored address is one where nothing answers, which forces the resolver past its first
  // attempt and into discovery.
  env.save_known({entry_at(silent_address("127.0.0.2"))});
  env.put_token(fake_fingerprint(), "tok");
  // The companion tool knows where it is now.
  env.write_companion("config.json", "{\"defaultVantle\":\"" + fake.address_text() + "\"}");
  auto resolved = run_sync(resolve_known_vantle(env.ctx, fake_fingerprint()));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(fmt_host_port(resolved->api.address), fake.address_text());
  EXPECT_EQ(env.known()[0].address, fake.address_text());
}

TEST(Resolve, AVantleNowhereToBeFoundSaysWhatAnswersAtItsOldAddress) {
  Env env;
  testing::FakeVantleOptions other = at("127.0.0.2");
  // A different name is enough to make this another Vantle, although it answers properly at the
  // stored address.
  other.info.name = "Someone Else";
  testing::FakeVantle impostor(other);
  struct Case {
    std::optional<std::string> name;
    std::string address;
    std::string message;
  };
  // The message depends on two facts: the entry's name, with "That Vantle" used when there is
  // none, and whether anything answers at the stored address. The first case has a name and an
  // answer from a stranger, the second has neither.
  const Case cases[] = {
      {"Den", impostor.address_text(),
       "Den is not answering on this network. Something else answers at its old address."},
      {std::nullopt, silent_address("127.0.0.4"), "That Vantle is not answering on this network."},
  };
  for (const auto& c : cases) {
    env.save_known({entry_at(c.address, c.name)});
    auto resolved = run_sync(resolve_known_vantle(env.ctx, fake_fingerprint()));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), core::coded_error("vantle_unreachable", c.message));
  }
}

TEST(Resolve, AStoredTokenIsNotSentOffTheLocalNetwork) {
  Env env;
  testing::FakeVantle fake(at("127.0.0.2"));
  env.save_known({entry_at(fake.address_text())});
  env.put_token(fake_fingerprint(), "tok");
  env.ctx->allow_loopback = false;
  auto resolved = run_sync(resolve_known_vantle(env.ctx, fake_fingerprint()));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().code, "vantle_unreachable");
  // Being contacted is not forbidden here; a probe without a token may arrive. What must not
  // appear in any request is the Authorization header.
  for (const auto& r : fake.requests()) EXPECT_FALSE(r.has_header("Authorization"));
}

// A Vantle known by a name: the token goes to the name's local answers alone (a home network
// commonly gives a Vantle a global IPv6 address beside its local ones); a name with no local
// answer is off the network, and a name that does not resolve now is not answering.
TEST(Resolve, ANameIsUsedThroughItsLocalAnswers) {
  Env env;
  testing::FakeVantle fake;
  const auto port = fake.port();
  const std::string name = "localhost:" + std::to_string(port);
  env.save_known({entry_at(name)});
  env.put_token(fake_fingerprint(), "tok");
  const auto local = endpoint("127.0.0.1", port);
  const auto away = endpoint("2001:db8::7", port);
  const std::string not_answering = "Test Vantle is not answering on this network.";
  const struct {
    const char* what;
    LookedUp answer;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a global and a local answer", std::vector{away, local}, std::nullopt},
      {"only a global answer", std::vector{away},
       "Test Vantle answers at " + name +
           ", which is not on this network, so this computer will not send it its pairing "
           "token."},
      {"no answer", std::vector<Endpoint>{}, not_answering},
      {"a failed look-up", std::unexpected(std::make_error_code(std::errc::host_unreachable)),
       not_answering},
  };
  for (const auto& c : cases) {
    // The look-up is scripted, so the name leads wherever the case says and not where the system
    // would send it.
    env.answer_look_ups_with(c.answer);
    auto resolved = run_sync(resolve_known_vantle(env.ctx, fake_fingerprint()));
    if (!c.refusal) {
      ASSERT_TRUE(resolved) << c.what << ": " << resolved.error().message;
      EXPECT_EQ(resolved->hit.address, addr(name)) << c.what;
      EXPECT_EQ(resolved->api.endpoints, std::vector{local}) << c.what;
    } else {
      ASSERT_FALSE(resolved) << c.what;
      EXPECT_EQ(resolved.error(), core::coded_error("vantle_unreachable", *c.refusal)) << c.what;
    }
  }
}

// A stored address that still answers but where no token may go (here a name that now leads
// off the local network) is passed over, and discovery finds the Vantle where it can be used.
TEST(Resolve, AStoredAddressOffTheLocalNetworkIsPassedOverForDiscovery) {
  Env env;
  testing::FakeVantleOptions later_another;
  later_another.info.name = "Someone Else";
  testing::FakeVantle stale(later_another);
  // The first info request is answered as the wanted Vantle, later ones as "Someone Else". The
  // stored address thus passes as the right Vantle once, but discovery cannot settle on it again.
  stale.script_once("GET", "/vantle/info",
                    testing::ScriptedAnswer::json(
                        200, R"({"capabilities":["apps"],"model":"VT-100","name":"Test Vantle"})"));
  testing::FakeVantle moved(at("127.0.0.2"));
  env.save_known({entry_at("localhost:" + std::to_string(stale.port()))});
  // Here the file matters for its key, which gives discovery the address to try. The token used
  // later is the one stored under the fingerprint.
  env.write_companion("tokens.json", "{\"" + moved.address_text() + "\":\"x\"}");
  env.put_token(fake_fingerprint(), "tok");
  env.answer_look_ups_with(std::vector{endpoint("198.51.100.7", stale.port())});

  auto resolved = run_sync(resolve_known_vantle(env.ctx, fake_fingerprint()));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->hit.address, addr(moved.address_text()));
  EXPECT_EQ(env.known()[0].address, moved.address_text());
  for (const auto& r : stale.requests()) EXPECT_FALSE(r.has_header("Authorization"));
}

TEST(Resolve, TheLastMatchOfADiscoveryRunWins) {
  // The address "x" equals none of the hits' addresses, so the matches below can only rest on what
  // the hits say about themselves.
  KnownVantle wanted = entry_at("x");
  MatchSlot slot;
  ProbeHit first{VantleInfo{{}, "VT-100", "Test Vantle", {}}, addr("10.0.0.1"), Transport::sweep};
  ProbeHit other{VantleInfo{{}, "VT-100", "Other", {}}, addr("10.0.0.2"), Transport::sweep};
  ProbeHit second{VantleInfo{{}, "VT-100", "Test Vantle", {}}, addr("10.0.0.3"), Transport::mdns};
  match_found_vantle(wanted, slot, first);
  match_found_vantle(wanted, slot, other);
  match_found_vantle(wanted, slot, second);
  auto kept = slot.with([](std::optional<ProbeHit>& h) { return h; });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->address, addr("10.0.0.3"));

  // One Vantle answering at several addresses: a local one is never given up for one off the
  // network, which could not be used.
  ProbeHit away{VantleInfo{{}, "VT-100", "Test Vantle", {}}, addr("198.51.100.7"), Transport::mdns};
  match_found_vantle(wanted, slot, away);
  EXPECT_EQ(slot.with([](std::optional<ProbeHit>& h) { return h->address; }), addr("10.0.0.3"));
  // The same rule in the other order: the address off the network comes first, and the local hit
  // after it must take its place, leaving 10.0.0.1.
  MatchSlot fresh;
  match_found_vantle(wanted, fresh, away);
  match_found_vantle(wanted, fresh, first);
  EXPECT_EQ(fresh.with([](std::optional<ProbeHit>& h) { return h->address; }), addr("10.0.0.1"));
}

}  // namespace
}  // namespace quorvel::vantle
