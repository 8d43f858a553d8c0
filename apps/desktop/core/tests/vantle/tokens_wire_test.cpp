/*
 * Checks how a token is obtained and tried against a Vantle over HTTP. vantle_token answers from
 * the secret store when it can; otherwise it tries the companion tool's candidates one by one and
 * stores the one the Vantle accepts. check_token_with_apps makes a single such trial, and
 * pin_token_destination decides which endpoints may receive a token at all. The fake's request log
 * shows which tokens were sent and how often.
 */
#include <gtest/gtest.h>

#include "discovery_support.hpp"
#include "text.hpp"
#include "vantle/resolve.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::vantle {
namespace {

using namespace discovery_test;

TEST(VantleToken, KeyringTokenIsAnsweredWithoutAsking) {
  Env env;
  testing::FakeVantle fake;
  // The fake accepts no token, so the stored one could not have passed a check. Getting it back
  // with no request made shows that it is returned untested.
  fake.set_tokens({});
  const auto fp = fake_fingerprint();
  env.put_token(fp, "stored");
  auto token =
      run_sync(vantle_token(env.ctx, fp, vantle_api_at(*env.ctx, addr(fake.address_text()))));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "stored");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(VantleToken, CompanionCandidatesAreTestedInOrderAndTheAcceptedOneAdopted) {
  Env env;
  testing::FakeVantle fake;
  fake.set_tokens({"good"});
  const auto address = addr(fake.address_text());
  // The file named after the address is tried before tokens.json, so "bad" goes out first and the
  // search must continue after its rejection.
  env.write_companion("vantle-tokens/" + tool_token_file_name(address), "bad\n");
  env.write_companion("tokens.json", "{\"" + fake.address_text() + "\":\"  good  \"}");
  const auto fp = fake_fingerprint();
  auto token = run_sync(vantle_token(env.ctx, fp, vantle_api_at(*env.ctx, address)));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "good");
  // The adopted token is stored trimmed and under the fingerprint, where the next call finds it
  // without asking the Vantle.
  EXPECT_EQ(env.secrets->peek("vantle-token." + fp), "good");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer bad");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer good");
}

TEST(VantleToken, TheSameCandidateTwiceIsTestedOnce) {
  Env env;
  testing::FakeVantle fake;
  fake.set_tokens({"tok"});
  const auto address = addr(fake.address_text());
  // Both sources trim to "tok", and duplicates are removed before any request is made, so one
  // request is enough.
  env.write_companion("vantle-tokens/" + tool_token_file_name(address), " tok ");
  env.write_companion("tokens.json", "{\"" + fake.address_text() + "\":\"tok\"}");
  auto token =
      run_sync(vantle_token(env.ctx, fake_fingerprint(), vantle_api_at(*env.ctx, address)));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "tok");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(VantleToken, NoCandidateAcceptedGivesNoTokenAndStoresNothing) {
  Env env;
  const auto address = addr(silent_address());
  env.write_companion("tokens.json", "{\"" + fmt_host_port(address) + "\":\"tok\"}");
  auto token =
      run_sync(vantle_token(env.ctx, fake_fingerprint(), vantle_api_at(*env.ctx, address)));
  // Two layers: the call itself succeeds, and the optional inside it is empty. Having no token is
  // a normal outcome; an error is kept for failures such as an unreadable keyring.
  ASSERT_TRUE(token);
  EXPECT_FALSE(*token);
  EXPECT_TRUE(env.secrets->entries().empty());
}

TEST(VantleToken, NoTokenGoesToAnAddressOffTheLocalNetwork) {
  Env env;
  env.ctx->allow_loopback = false;
  testing::FakeVantle fake;
  fake.set_tokens({"tok"});
  env.write_companion("tokens.json", "{\"" + fake.address_text() + "\":\"tok\"}");
  const auto api = vantle_api_at(*env.ctx, addr(fake.address_text()));
  // The result is Unknown, not Rejected: the token was never sent, so nothing was learned about
  // it.
  EXPECT_EQ(run_sync(check_token_with_apps(env.ctx, api, "tok")), TokenCheck::Unknown);
  auto token = run_sync(vantle_token(env.ctx, fake_fingerprint(), api));
  ASSERT_TRUE(token);
  EXPECT_FALSE(*token);
  EXPECT_EQ(fake.request_count(), 0u);
}

// A name is looked up once and the token goes only to those of its answers that are on the local
// network: a home network commonly gives a Vantle a global IPv6 address beside its local ones.
// The request is pinned, so no second look-up can lead elsewhere; a name with no local answer,
// or none at all, receives nothing.
TEST(VantleToken, ATokenForANameGoesOnlyToTheLocalAnswersOfItsOneLookUp) {
  Env env;
  testing::FakeVantle fake;
  fake.set_tokens({"ok"});
  const auto port = addr(fake.address_text()).port;
  const auto name = "vantle-den.local:" + std::to_string(port);
  const auto api = vantle_api_at(*env.ctx, addr(name));
  const auto local = endpoint("127.0.0.1", port);
  const auto public4 = endpoint("198.51.100.7", port);
  const auto public6 = endpoint("2001:db8::7", port);

  // The returned counter is shared with the scripted look-up, so it shows how many look-ups the
  // calls below made.
  auto look_ups = env.answer_look_ups_with(std::vector{public6, local, public4});
  auto pinned = run_sync(pin_token_destination(env.ctx, api));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->endpoints, std::vector{local});
  EXPECT_EQ(run_sync(check_token_with_apps(env.ctx, api, "ok")), TokenCheck::Accepted);
  // One look-up for the pin above and one for the check. A third would mean that the check
  // resolved the name again after choosing its endpoints.
  EXPECT_EQ(*look_ups, 2);
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].header("Host"), name);

  // Endpoints pinned before are kept by the same rule, without a new look-up.
  auto prepinned = api;
  prepinned.endpoints = {public4, local};
  EXPECT_EQ(run_sync(pin_token_destination(env.ctx, prepinned))->endpoints, std::vector{local});
  EXPECT_EQ(*look_ups, 2);

  // off_network means the name has answers but none may receive a token; unresolved means there
  // was no answer to judge. A token check reports both as Unknown.
  const struct {
    const char* what;
    LookedUp answer;
    TokenRefusal refusal;
  } refused[] = {
      {"only global answers", std::vector{public6, public4}, TokenRefusal::off_network},
      {"no answer", std::vector<Endpoint>{}, TokenRefusal::unresolved},
      {"a failed look-up", std::unexpected(std::make_error_code(std::errc::host_unreachable)),
       TokenRefusal::unresolved},
  };
  for (const auto& c : refused) {
    env.answer_look_ups_with(c.answer);
    auto refusal = run_sync(pin_token_destination(env.ctx, api));
    ASSERT_FALSE(refusal) << c.what;
    EXPECT_EQ(refusal.error(), c.refusal) << c.what;
    EXPECT_EQ(run_sync(check_token_with_apps(env.ctx, api, "ok")), TokenCheck::Unknown) << c.what;
  }
  // The count is still the single accepted check from above, so none of the refused cases reached
  // the fake.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(VantleToken, TokenChecksTellAcceptedRejectedAndUnknown) {
  Env env;
  testing::FakeVantle fake;
  fake.set_tokens({"ok"});
  const auto api = vantle_api_at(*env.ctx, addr(fake.address_text()));
  EXPECT_EQ(run_sync(check_token_with_apps(env.ctx, api, "ok")), TokenCheck::Accepted);
  EXPECT_EQ(run_sync(check_token_with_apps(env.ctx, api, "no")), TokenCheck::Rejected);
  // With a 403 in place of the fake's usual refusal, the same bad token becomes Unknown. Such an
  // answer is not taken as a verdict on the token.
  fake.set_unauthorized_answer(403, "{}");
  EXPECT_EQ(run_sync(check_token_with_apps(env.ctx, api, "no")), TokenCheck::Unknown);
}

TEST(VantleToken, AKeyringFailureIsAnError) {
  Env env;
  // The failure is set on reading the store, the first step of vantle_token. It must come back as
  // an error and not as an empty token, which would look like a Vantle that was never paired.
  env.secrets->fail(core::MemorySecretStore::Op::get, "", core::StoreError::backend("boom"));
  auto token = run_sync(
      vantle_token(env.ctx, fake_fingerprint(), vantle_api_at(*env.ctx, addr(silent_address()))));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "error");
  EXPECT_EQ(token.error().message,
            core::capitalize_first(core::fmt_store_error(core::StoreError::backend("boom"))) + ".");
}

}  // namespace
}  // namespace quorvel::vantle
