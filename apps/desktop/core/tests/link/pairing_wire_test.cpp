// Pairing against the fake Vantle: the two requests, every row of the failure table, and
// remembering and syncing a paired Vantle.
#include <string>

#include <gtest/gtest.h>

#include "link/pairing.hpp"
#include "link_support.hpp"
#include "vantle/pairing.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::sync_test {
namespace {

using testing::ScriptedAnswer;
using vantle::PairReply;

// Obtains the api the way the program does, by checking the Vantle's address, so at least one
// request is already on record when it returns. EXPECT is used because gtest's fatal assertions
// need a function that returns void.
vantle::VantleApi api_of(World& w) {
  auto checked = run_sync(vantle::check_vantle_info(w.ctx, w.device.address_text()));
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
  return checked->api;
}

// The body is compared as a whole string, so key order and the fixed label count. There is no
// token before pairing, hence no Authorization header.
TEST(Pairing, ByCodeSendsTheIdCodeAndLabel) {
  World w;
  w.device.set_pairing_code("123456");
  auto result = run_sync(vantle::pair_with_code(api_of(w), "client-1", "123456"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->token, testing::kFakeVantlePairedToken);
  auto sent = w.device.last_request("POST", "/v1/pair");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, R"({"clientId":"client-1","code":"123456","label":"Quorvel"})");
  EXPECT_EQ(sent->header("Content-Type"), "application/json");
  EXPECT_FALSE(sent->has_header("Authorization"));
}

// Approval on the Vantle takes the place of a code, so none is sent. The display name travels as
// clientName here, not as label, and the path is different too.
TEST(Pairing, ByApprovalSendsTheIdAndName) {
  World w;
  auto result = run_sync(vantle::request_pairing(api_of(w), "client-1"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->token, testing::kFakeVantlePairedToken);
  auto sent = w.device.last_request("POST", "/v1/pair/request");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, R"({"clientId":"client-1","clientName":"Quorvel"})");
  EXPECT_FALSE(sent->has_header("Authorization"));
}

TEST(Pairing, BadArgumentsAreRefusedWithoutARequest) {
  World w;
  auto api = api_of(w);
  // The check in api_of has already asked the Vantle. Without this the final count of zero could
  // not hold.
  w.device.clear_records();
  // Too short, a letter, a leading blank, too long, and six digits of another script. The blank
  // isn't trimmed away, and only the digits 0 to 9 count.
  for (const char* code : {"12345", "12345a", " 123456", "1234567", "١٢٣٤٥٦"}) {
    SCOPED_TRACE(code);
    auto result = run_sync(vantle::pair_with_code(api, "client-1", code));
    ASSERT_FALSE(result);
    auto error = vantle::pairing_error(result.error());
    EXPECT_EQ(error.code, "invalid_args");
    EXPECT_EQ(error.message, "Enter the six-digit pairing code.");
  }
  // A client id made of blanks counts as missing, and this too is caught before anything is sent.
  auto blank = run_sync(vantle::request_pairing(api, "  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(vantle::pairing_error(blank.error()).message, "The pairing client id is missing.");
  EXPECT_EQ(w.device.request_count(), 0u);
}

struct FailureCase {
  const char* name;
  ScriptedAnswer answer;
  const char* code;
  const char* message;
  // The HTTP status of a refusal. It stays empty when there was no answer at all, and also when a
  // 200 came without a usable token, since then the status isn't what went wrong.
  std::optional<std::uint16_t> status;
  // The Vantle's own words, kept apart from the message for the page even where that message
  // quotes them.
  std::optional<std::string> vantle_message;
};

TEST(Pairing, EveryFailureReachesThePageWithItsCodeAndWords) {
  // A 409 is split by its error field: not_pairing gets its own code and text, and other values
  // fall to pair_refused, where the message is added after the status if there is one. A 408 and a
  // missing answer read the same to the user, and only the status tells them apart. A 200 whose
  // token is blank, or whose body is not an object, is still a failure.
  const std::vector<FailureCase> cases{
      {"408", ScriptedAnswer::respond(408, ""), "pair_timeout",
       "Nobody approved the request in time. The prompt on the Vantle can be dismissed.", 408,
       std::nullopt},
      {"409 not_pairing",
       ScriptedAnswer::respond(409, R"({"error":"not_pairing","message":"window closed"})"),
       "not_pairing", "The pairing window is not open on the Vantle.", 409, "window closed"},
      {"409 other", ScriptedAnswer::respond(409, R"({"error":"busy","message":"already pairing"})"),
       "pair_refused", "The Vantle refused to pair (HTTP 409): already pairing", 409,
       "already pairing"},
      {"500 with words", ScriptedAnswer::respond(500, R"({"message":"boom"})"), "pair_refused",
       "The Vantle refused to pair (HTTP 500): boom", 500, "boom"},
      {"500 without words", ScriptedAnswer::respond(500, ""), "pair_refused",
       "The Vantle refused to pair (HTTP 500).", 500, std::nullopt},
      {"blank token", ScriptedAnswer::respond(200, R"({"token":"  ","id":3})"), "error",
       "The Vantle approved the pairing without returning a token.", std::nullopt, std::nullopt},
      {"not an object", ScriptedAnswer::respond(200, R"(["token"])"), "error",
       "The Vantle approved the pairing without returning a token.", std::nullopt, std::nullopt},
      {"no answer in time", ScriptedAnswer::stall(), "pair_timeout",
       "Nobody approved the request in time. The prompt on the Vantle can be dismissed.",
       std::nullopt, std::nullopt},
  };
  World w;
  auto api = api_of(w);
  // The stalled row ends only when this wait runs out, so it is cut short to keep the test quick.
  // The other rows are answered without reaching it.
  api.approval_timeout = std::chrono::milliseconds(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One World serves every row, so the answer is scripted anew just before the request that is
    // to receive it.
    w.device.script("POST", "/v1/pair/request", c.answer);
    auto result = run_sync(vantle::request_pairing(api, "client-1"));
    ASSERT_FALSE(result);
    auto error = vantle::pairing_error(result.error());
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.httpStatus, c.status);
    EXPECT_EQ(error.vantleMessage, c.vantle_message);
  }
}

// The code is the right one, so the closed window alone causes the refusal. Here the fake produces
// the 409 by itself, and since its wording is its own, the test asks only that some words arrive.
TEST(Pairing, AClosedPairingWindowIsNotPairing) {
  World w;
  w.device.set_pairing_code("123456");
  w.device.set_pairing_window_open(false);
  auto result = run_sync(vantle::pair_with_code(api_of(w), "client-1", "123456"));
  ASSERT_FALSE(result);
  auto error = vantle::pairing_error(result.error());
  EXPECT_EQ(error.code, "not_pairing");
  EXPECT_EQ(error.httpStatus, 409);
  EXPECT_TRUE(error.vantleMessage);
}

// The refusal comes from the check, before any pairing request. Otherwise a user could approve a
// pairing that this computer then has no name to store under.
TEST(Pairing, AVantleWithNeitherNameNorModelCannotBePaired) {
  World w;
  w.device.set_info(testing::FakeVantleInfo{{"apps"}, std::nullopt, std::nullopt, "os"});
  auto checked = run_sync(vantle::check_vantle_info(w.ctx, w.device.address_text()));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, "error");
  EXPECT_EQ(checked.error().message,
            "That Vantle reports neither a name nor a model, so this computer cannot remember it.");
}

// The whole Vantle side: check, client id, pair by code, keep the token, remember and sync.
TEST(Pairing, APairedVantleIsKeptRememberedAndSynced) {
  World w;
  w.sign_in();
  w.route_cloud();
  w.device.set_pairing_code("654321");
  // The fake must accept the same token that pairing hands out, or reading its app list during the
  // sync would be refused.
  w.device.set_tokens({std::string(testing::kFakeVantlePairedToken)});
  w.device.set_apps(
      {testing::FakeVantleApp{"a", "Game", "com.example.game", std::nullopt, "1.0", 3, false}});

  auto checked = run_sync(vantle::check_vantle_info(w.ctx, w.device.address_text()));
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->fingerprint, w.fingerprint);
  const auto client_id = run_sync(vantle::pairing_client_id(w.ctx));
  auto reply = run_sync(vantle::pair_with_code(checked->api, client_id, "654321"));
  ASSERT_TRUE(reply) << reply.error().message;
  // The token is saved before the Vantle is remembered, because remembering also syncs, and the
  // sync reads the app list as a paired client.
  auto saved = run_sync(vantle::save_vantle_token(w.ctx, checked->fingerprint, reply->token));
  ASSERT_TRUE(saved);
  EXPECT_EQ(w.secrets->get("vantle-token." + w.fingerprint).value(),
            std::optional<std::string>(testing::kFakeVantlePairedToken));

  auto remembered = run_sync(link::remember_vantle(w.core, checked->fingerprint, checked->hit));
  ASSERT_TRUE(remembered) << remembered.error().message;
  EXPECT_FALSE(remembered->sync_error) << remembered->sync_error->message;
  EXPECT_TRUE(remembered->view.paired);
  EXPECT_TRUE(remembered->view.reachable);
  // The record is expected to hold the id from the sync's answer already, so the view is taken
  // after the sync and not before it.
  EXPECT_EQ(remembered->view.known.vantleId, "01HVANTLE");
  EXPECT_EQ(remembered->view.known.address, w.device.address_text());
  auto puts = w.cloud.requests_to("PUT", w.sync_path());
  ASSERT_EQ(puts.size(), 1u);
  // The package com.example.game is app-1 in kLibrary, with version 3 taken from the fake's list.
  // The test searches for this entry instead of comparing the whole body, because app-3 names the
  // same package in other letters and is reported too.
  EXPECT_NE(puts[0].body.find(R"({"appId":"app-1","versionCode":3,"versionName":"1.0"})"),
            std::string::npos);
}

// Remembering and syncing fail separately. Without a session the sync gives signed_out, yet the
// call as a whole succeeds and the Vantle stays in the known list, so a pairing isn't lost because
// the cloud can't be used.
TEST(Pairing, AFailedSyncIsHandedBackBesideTheRememberedVantle) {
  World w;  // nobody signed in
  auto checked = run_sync(vantle::check_vantle_info(w.ctx, w.device.address_text()));
  ASSERT_TRUE(checked);
  // Puts a token the fake accepts straight into the keyring in place of a pairing, which leaves
  // the missing session as the reason for the failed sync.
  w.secrets->put("vantle-token." + w.fingerprint, std::string(testing::kFakeVantleToken));
  auto remembered = run_sync(link::remember_vantle(w.core, checked->fingerprint, checked->hit));
  ASSERT_TRUE(remembered) << remembered.error().message;
  ASSERT_TRUE(remembered->sync_error);
  EXPECT_EQ(remembered->sync_error->code, "signed_out");
  EXPECT_EQ(remembered->view.known.name, "Test Vantle");
  EXPECT_EQ(w.known().size(), 1u);
}

}  // namespace
}  // namespace quorvel::sync_test
