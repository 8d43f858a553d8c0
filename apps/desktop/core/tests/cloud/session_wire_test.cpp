// The session against the fake cloud's token table and an in-memory secret store: loading,
// handing out and refreshing tokens, the authorised call, and the library read through it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cloud/library.hpp"
#include "cloud/session.hpp"
#include "cloud_support.hpp"
#include "fake_cloud.hpp"
#include "runtime/async.hpp"

namespace quorvel::cloud {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::cloud_error;
using quorvel::testing::CloudRequestRecord;
using quorvel::testing::FakeCloud;
using quorvel::testing::IssuedSession;
using quorvel::testing::ScriptedAnswer;
using test::run_sync;
using ::testing::HasSubstr;
using Op = core::MemorySecretStore::Op;

// Expiries and minimum validities are in milliseconds, so `10 * kMinute` is 600'000.
constexpr std::int64_t kMinute = 60'000;
constexpr std::string_view kLibrary = R"({"teams":[{"apps":[
    {"id":"app-1","name":"Game","platform":"android","packageName":"com.example.game"}]}]})";

class Session : public ::testing::Test {
 protected:
  // Runs before each test, so each one starts with its own cloud, client and empty cache. The
  // client reads the store on its first use, which is why tests put their entries in before asking
  // for a token.
  void SetUp() override {
    test::clear_proxy_env();
    setup_ = test::make_cloud_client(fake_.origin());
    client_ = setup_.client;
    store_ = setup_.store;
  }

  // A session the cloud knows, kept in the store as a previous run of the program left it.
  IssuedSession sign_in(std::int64_t access_in, std::int64_t refresh_in = 30 * 24 * 60 * kMinute) {
    // Both expiries are offsets from one clock reading; a negative offset gives a token that has
    // already expired.
    const auto now = unix_now_ms();
    auto issued = fake_.issue_session("user-1", now + access_in, now + refresh_in);
    // The store gets exactly what the cloud issued. The refresh token sits in "session" and the
    // access token in "session-access", so tests can damage or drop one without the other.
    store_->put("session", session_json({issued.refresh_token, issued.refresh_expires_at,
                                         issued.session_id, issued.user_id}));
    store_->put("session-access",
                access_token_json({issued.access_token, issued.access_expires_at}));
    return issued;
  }

  // An empty result stands for "signed out". A real failure also comes back empty but marks the
  // test as failed, so tests that expect an error call `access_token` directly.
  std::optional<AccessToken> token(std::int64_t min = kAuthorisedMinValidityMs) {
    auto result = run_sync(access_token(client_, min));
    EXPECT_TRUE(result) << fmt_cloud_error(result.error());
    return result ? *result : std::nullopt;
  }

  // Refreshes answered by the token table after `delay`; `taken` is set as each one is taken.
  void slow_refreshes(std::chrono::milliseconds delay,
                      std::shared_ptr<platform::BroadcastEvent> taken = nullptr) {
    fake_.route("POST", "/v1/auth/refresh",
                [this, delay, taken](const CloudRequestRecord& request) {
                  // The table answers before the delay starts, so the cloud has already exchanged
                  // the tokens when `taken` is set; only the news of it is late. That is the
                  // window in which a caller can be cut off.
                  auto answer = fake_.answer_refresh(request);
                  if (taken) taken->set();
                  answer.delay = delay;
                  return answer;
                });
  }

  std::expected<Library, CloudError> library(std::string path = library_path()) {
    return run_sync(request_library(client_, std::move(path)));
  }

  // Declared first and so destroyed last: the fake cloud outlives the fixture's own references to
  // the client that talks to it.
  FakeCloud fake_;
  test::ClientSetup setup_;
  std::shared_ptr<CloudClient> client_;
  std::shared_ptr<core::MemorySecretStore> store_;
};

TEST_F(Session, NobodySignedInMeansNoTokenAndNoRequest) {
  // Being signed out is a successful answer with no token here, whereas the authorised call below
  // turns it into an error.
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(library().error(), CloudError::signed_out());
  auto user = run_sync(session_user_id(client_));
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, std::nullopt);
  EXPECT_TRUE(fake_.requests().empty());
  // Loaded once: the store is not asked again.
  EXPECT_EQ(store_->calls(Op::get), 1);
}

TEST_F(Session, AFreshTokenIsHandedOutFromTheCache) {
  // Ten minutes left is more than the default minimum, so the stored token is good enough and no
  // request is needed.
  auto issued = sign_in(10 * kMinute);
  auto t = token();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->accessToken, issued.access_token);
  EXPECT_EQ(t->accessTokenExpiresAt, issued.access_expires_at);
  EXPECT_EQ(*run_sync(session_user_id(client_)), "user-1");
  EXPECT_EQ(*run_sync(session_access_token(client_)), issued.access_token);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Session, ATokenValidForLessThanTheMinimumIsRefreshed) {
  auto issued = sign_in(10 * kMinute);
  // The token has 10 minutes left and 11 are asked for, so it counts as stale although it has not
  // expired.
  auto t = token(11 * kMinute);
  ASSERT_TRUE(t);
  EXPECT_NE(t->accessToken, issued.access_token);
  EXPECT_EQ(fake_.refresh_count(), 1);
  auto refresh = fake_.requests_to("POST", "/v1/auth/refresh").at(0);
  EXPECT_EQ(refresh.body, R"({"refreshToken":")" + issued.refresh_token + R"("})");
  EXPECT_EQ(refresh.content_type, "application/json");
  // The refresh token travels in the body alone; the stale access token is not sent along as a
  // bearer header.
  EXPECT_EQ(refresh.authorization, "");
  // The new session was kept in the store, in its key order.
  auto now = fake_.current_session(issued.session_id);
  ASSERT_TRUE(now);
  EXPECT_EQ(store_->peek("session"),
            session_json({now->refresh_token, now->refresh_expires_at, now->session_id, "user-1"}));
  EXPECT_EQ(store_->peek("session-access"),
            access_token_json({now->access_token, now->access_expires_at}));
}

TEST_F(Session, ANegativeMinimumCountsAsZero) {
  auto issued = sign_in(-1000);
  // The token expired one second ago. Taken literally, a minimum of minus five minutes would
  // accept anything that expired within the last 300'000 ms, this token included; counted as zero,
  // it forces a refresh.
  auto t = token(-5 * kMinute);
  ASSERT_TRUE(t);
  EXPECT_NE(t->accessToken, issued.access_token);
  EXPECT_EQ(fake_.refresh_count(), 1);
}

TEST_F(Session, AHostileExpiryDoesNotOverflow) {
  auto issued = sign_in(10 * kMinute);
  // Replaces the entry before the first token call, since the client loads it only then.
  store_->put("session-access",
              access_token_json({issued.access_token, std::numeric_limits<std::int64_t>::min()}));
  // The lowest expiry meets the highest minimum. Plain subtraction from that expiry would overflow
  // and could make the token look valid for ages; clamped, it is simply stale and gets refreshed.
  auto t = token(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(t);
  EXPECT_NE(t->accessToken, issued.access_token);
}

// The "session" entry is enough to stay signed in: it carries the refresh token, and a lost access
// token costs one request.
TEST_F(Session, WithoutAnAccessEntryTheFirstCallRefreshes) {
  sign_in(10 * kMinute);
  ASSERT_TRUE(store_->remove("session-access"));
  EXPECT_TRUE(token());
  EXPECT_EQ(fake_.refresh_count(), 1);
}

TEST_F(Session, UnreadableEntries) {
  // Unreadable "session": signed out, and the entry is left alone.
  store_->put("session", "not json");
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(store_->peek("session"), "not json");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Session, AnUnreadableAccessEntryMeansNoCachedToken) {
  sign_in(10 * kMinute);
  // The expiry is not written as an integer, so the whole entry is refused even though its token
  // text is readable. The intact "session" entry then pays for a refresh.
  store_->put("session-access", R"({"accessToken":"a","accessTokenExpiresAt":1.5e12})");
  EXPECT_TRUE(token());
  EXPECT_EQ(fake_.refresh_count(), 1);
}

TEST_F(Session, TwoCallersWithAStaleTokenCauseOneRefresh) {
  sign_in(-kMinute);
  // The delay keeps the first refresh under way long enough for the second caller to arrive in the
  // middle of it.
  slow_refreshes(200ms);
  using namespace boost::asio::experimental::awaitable_operators;
  // The client is a parameter rather than a capture, so the coroutine frame holds its own
  // reference and does not depend on the lambda object staying alive.
  auto both = run_sync([](std::shared_ptr<CloudClient> client)
                           -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    // `&&` runs both calls side by side and resumes when both have finished.
    auto [a, b] = co_await (access_token(client, kAuthorisedMinValidityMs) &&
                            access_token(client, kAuthorisedMinValidityMs));
    // An error and a missing token both become an empty string, hence the check below that the
    // first is not empty: two failures would otherwise compare equal.
    co_return std::pair{a && *a ? (*a)->accessToken : "", b && *b ? (*b)->accessToken : ""};
  }(client_));
  EXPECT_FALSE(both.first.empty());
  EXPECT_EQ(both.first, both.second);
  EXPECT_EQ(fake_.count("POST", "/v1/auth/refresh"), 1u);
}

TEST_F(Session, AnExpiredRefreshTokenEndsTheSession) {
  // The refresh token ran out a millisecond ago. The client can tell that from its own clock, so
  // it ends the session and removes both entries without asking the cloud.
  sign_in(-kMinute, -1);
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(store_->entries().empty());
  EXPECT_EQ(library().error(), CloudError::signed_out());
}

TEST_F(Session, ExpiriesCountToTheMillisecond) {
  // A stopped clock. A token valid for exactly the minimum is handed out, one a millisecond
  // short is refreshed; the session ends when now reaches the refresh token's expiry.
  constexpr std::int64_t kNow = 1'900'000'000'000;
  constexpr std::int64_t kDay = 24 * 60 * kMinute;
  // `cached` and `signed_in` together give the expected number of refreshes: one when a token
  // comes but is not the stored one, otherwise none.
  struct Case {
    const char* name;
    std::int64_t access_at;
    std::int64_t refresh_at;
    std::int64_t min;
    bool cached;     // the stored token is handed out as it is
    bool signed_in;  // a token comes at all
  };
  // The two limits differ at equality. With no minimum, an access token expiring at kNow is still
  // handed out (0 ms left, 0 asked), while a refresh token expiring at kNow is already finished
  // and needs kNow + 1 to be used.
  const Case cases[] = {
      {"valid for exactly the minimum", kNow + 30'000, kNow + kDay, 30'000, true, true},
      {"a millisecond short of it", kNow + 29'999, kNow + kDay, 30'000, false, true},
      {"expiring now, no minimum", kNow, kNow + kDay, 0, true, true},
      {"expired a millisecond ago, no minimum", kNow - 1, kNow + kDay, 0, false, true},
      {"refresh token expiring a millisecond from now", kNow - 1, kNow + 1, 30'000, false, true},
      {"refresh token expiring now", kNow - 1, kNow, 30'000, false, false},
  };
  for (const auto& c : cases) {
    // Each case has its own client and store, because a client keeps its loaded session and its
    // clock. The fake cloud is shared, so refreshes are counted as a difference from the number
    // before the call.
    auto setup = test::make_cloud_client(fake_.origin());
    setup.client->set_clock([] { return kNow; });
    auto issued = fake_.issue_session("user-1", c.access_at, c.refresh_at);
    setup.store->put("session", session_json({issued.refresh_token, issued.refresh_expires_at,
                                              issued.session_id, issued.user_id}));
    setup.store->put("session-access",
                     access_token_json({issued.access_token, issued.access_expires_at}));
    const auto refreshes = fake_.refresh_count();
    auto t = run_sync(access_token(setup.client, c.min));
    // The ended session passes this too: it is a success without a token, which the next line
    // tells apart.
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->has_value(), c.signed_in) << c.name;
    if (*t) EXPECT_EQ((*t)->accessToken == issued.access_token, c.cached) << c.name;
    EXPECT_EQ(fake_.refresh_count() - refreshes, c.signed_in && !c.cached ? 1 : 0) << c.name;
    if (!c.signed_in) EXPECT_TRUE(setup.store->entries().empty()) << c.name;
  }
}

TEST_F(Session, ARefreshRefusedWith401EndsTheSession) {
  auto issued = sign_in(-kMinute);
  // By the clock this refresh token has 30 days left, so only the cloud's answer can reveal that
  // it is no longer good.
  fake_.revoke_refresh_token(issued.refresh_token);
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_TRUE(store_->entries().empty());
  // The ended session is also gone from memory. The count below shows that the refused refresh was
  // not sent a second time.
  EXPECT_EQ(*run_sync(session_user_id(client_)), std::nullopt);
  EXPECT_EQ(fake_.count("POST", "/v1/auth/refresh"), 1u);
}

TEST_F(Session, AFailedRefreshIsReportedAndTriedAgainNextTime) {
  auto issued = sign_in(-kMinute);
  // A snapshot to compare with after each failed attempt. The refresh token in it is still needed
  // for the next try, so a failure must not clear or change either entry.
  const auto stored = store_->entries();
  // Applies to one request only; later refreshes reach the token table again.
  fake_.route_once("POST", "/v1/auth/refresh", ScriptedAnswer::text(500, "busy"));
  auto failed = run_sync(access_token(client_, kAuthorisedMinValidityMs));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_status(500));
  EXPECT_EQ(store_->entries(), stored);

  // An answer without sessionId is not a token pair: nothing changes either.
  fake_.route_once("POST", "/v1/auth/refresh",
                   ScriptedAnswer::json(200, R"({"accessToken":"a","accessTokenExpiresAt":1,)"
                                             R"("refreshToken":"r","refreshTokenExpiresAt":2,)"
                                             R"("user":{"id":"u"}})"));
  auto missing = run_sync(access_token(client_, kAuthorisedMinValidityMs));
  ASSERT_FALSE(missing);
  // The status was fine and the body was not, so the error has to keep both the 200 and the
  // decoder's message.
  const auto* unexpected = std::get_if<CloudError::Unexpected>(&missing.error().kind);
  ASSERT_NE(unexpected, nullptr);
  EXPECT_EQ(unexpected->status, 200);
  EXPECT_THAT(unexpected->detail, HasSubstr("missing field `sessionId`"));
  EXPECT_EQ(store_->entries(), stored);

  // The third attempt succeeds with the original refresh token: the two scripted answers bypassed
  // the table, so the cloud never exchanged it.
  auto good = token();
  ASSERT_TRUE(good);
  EXPECT_NE(good->accessToken, issued.access_token);
}

TEST_F(Session, AStoreThatCannotBeReadFailsEveryCallUntilItCan) {
  sign_in(10 * kMinute);
  // The stored session is perfectly good; only reading it fails, until `clear_failures` is called.
  store_->fail(Op::get, "session", core::StoreError::backend("the keychain could not be opened"));
  auto failed = run_sync(access_token(client_, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            CloudError::store(core::StoreError::backend("the keychain could not be opened")));
  EXPECT_EQ(error_code_of(failed.error()).code, "error");
  // A store that cannot be read must not pass for "nobody signed in". The authorised call reports
  // the same store error rather than `signed_out`.
  EXPECT_EQ(library().error(), failed.error());
  EXPECT_TRUE(fake_.requests().empty());

  store_->clear_failures();
  // The failed load was not remembered, so this call reads the store again and finds the session.
  EXPECT_TRUE(token());
}

TEST_F(Session, AFailedWriteNeverLeavesAnOldTokenBesideANewSession) {
  // Valid for another hour and belonging to another user. Left beside the new session, it would be
  // handed out as user-2's token after a restart.
  const auto old_access = access_token_json({"old-user-token", unix_now_ms() + 60 * kMinute});
  const TokenPair pair{"new-token",   unix_now_ms() + kMinute,
                       "new-refresh", unix_now_ms() + kMinute,
                       "s2",          {"user-2"}};
  struct Case {
    Op op;
    std::string failing;
    bool session_written;
  };
  // In the first case the session is written and the access token is not; in the second the
  // session write itself fails. The old access entry has to be gone both times, which costs no
  // more than a refresh later.
  for (const Case& c : {Case{Op::set, "session-access", true}, Case{Op::set, "session", false}}) {
    auto store = std::make_shared<core::MemorySecretStore>();
    store->put("session", session_json({"old-refresh", unix_now_ms() + kMinute, "s1", "user-1"}));
    store->put("session-access", old_access);
    store->fail(c.op, c.failing, core::StoreError::backend("the keychain failed"));
    SessionCache cache;
    // The cache is passed by reference and filled in by the coroutine; it is a local that stays
    // alive until `run_sync` returns.
    run_sync([](SessionCache& cache, std::shared_ptr<core::MemorySecretStore> store,
                TokenPair pair) -> boost::asio::awaitable<void> {
      co_await store_session(cache, store, pair);
    }(cache, store, pair));
    EXPECT_EQ(store->peek("session-access"), std::nullopt) << c.failing;
    // `value_or` lets an absent entry count as "not written", so the second case does not depend
    // on whether the old session entry survives.
    EXPECT_EQ(store->peek("session").value_or("").find("new-refresh") != std::string::npos,
              c.session_written);
    // The session in memory is the new one either way.
    ASSERT_TRUE(cache.access);
    EXPECT_EQ(cache.access->accessToken, "new-token");
    EXPECT_EQ(cache.session->userId, "user-2");
    EXPECT_TRUE(cache.loaded);
  }
}

TEST_F(Session, ForgettingDropsOnlyThatToken) {
  auto issued = sign_in(10 * kMinute);
  // Naming the rejected token matters when several calls overlap: a late complaint about an
  // earlier token must not throw away the newer one.
  run_sync(forget_access_token(client_, "another-token"));
  EXPECT_EQ(token()->accessToken, issued.access_token);
  run_sync(forget_access_token(client_, issued.access_token));
  // Only the cache forgets; the store is not touched.
  EXPECT_EQ(store_->calls(Op::remove), 0);
  // The session itself is still there; only its access token is missing, so this answers empty
  // instead of refreshing.
  EXPECT_EQ(*run_sync(session_access_token(client_)), std::nullopt);
  // The old token is still in the store and valid for ten minutes, yet it is not picked up again:
  // once forgotten, the next token comes from a refresh.
  EXPECT_NE(token()->accessToken, issued.access_token);
  EXPECT_EQ(fake_.refresh_count(), 1);
}

TEST_F(Session, TheCachedTokenIsAnsweredWithoutARefreshEvenWhenStale) {
  auto issued = sign_in(-kMinute);
  // Unlike `access_token`, this one does not look at the expiry: a token a minute past its end
  // comes back as it is.
  EXPECT_EQ(*run_sync(session_access_token(client_)), issued.access_token);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Session, AnAuthorisedCallRefreshesOnceAfterA401) {
  auto issued = sign_in(10 * kMinute);
  fake_.route_authorised("GET", "/v1/me/library", ScriptedAnswer::json(200, std::string(kLibrary)));
  // The client's clock still gives this token ten minutes, so it is sent once, and only the 401
  // shows that it has ended.
  fake_.revoke_access_token(issued.access_token);  // the cloud ended it early
  auto result = library();
  ASSERT_TRUE(result) << fmt_cloud_error(result.error());
  EXPECT_EQ(find_library_app(*result, "app-1")->packageName, "com.example.game");
  auto calls = fake_.requests_to("GET", "/v1/me/library");
  ASSERT_EQ(calls.size(), 2u);
  // The first call carries the revoked token and the repeat a different one. Repeating with the
  // same token would only earn another 401.
  EXPECT_EQ(calls[0].authorization, "Bearer " + issued.access_token);
  EXPECT_NE(calls[1].authorization, calls[0].authorization);
  EXPECT_EQ(fake_.refresh_count(), 1);
}

TEST_F(Session, TwoUnauthorisedAnswersGiveTheSecond) {
  sign_in(10 * kMinute);
  // The two refusals are served in this order. The refresh between them goes to the token table
  // and succeeds, so the second 401 is not caused by a stale token.
  fake_.route_once("GET", "/v1/me/library", cloud_error(401, "first", "First refusal."));
  fake_.route_once("GET", "/v1/me/library", cloud_error(401, "second", "Second refusal."));
  auto result = library();
  ASSERT_FALSE(result);
  // The later refusal is the one reported, and there is no third attempt: two library requests and
  // one refresh in all.
  EXPECT_EQ(result.error(), CloudError::api("second", "Second refusal.", 401));
  EXPECT_EQ(fake_.count("GET", "/v1/me/library"), 2u);
  EXPECT_EQ(fake_.refresh_count(), 1);
}

TEST_F(Session, OtherFailuresEndTheAuthorisedCallAtOnce) {
  sign_in(10 * kMinute);
  // A new token would not change a 403, so neither a refresh nor a repeat follows.
  fake_.route("GET", "/v1/me/library", cloud_error(403, "forbidden", "Not yours."));
  EXPECT_EQ(library().error(), CloudError::api("forbidden", "Not yours.", 403));
  // A 200 with an empty body cannot be decoded as a library, which makes it an `Unexpected` error
  // instead of an empty list.
  fake_.route("GET", "/v1/me/library", ScriptedAnswer::json(200, ""));
  auto empty = library();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(std::holds_alternative<CloudError::Unexpected>(empty.error().kind));
  // One request for each of the two calls, so neither was repeated.
  EXPECT_EQ(fake_.count("GET", "/v1/me/library"), 2u);
  EXPECT_EQ(fake_.refresh_count(), 0);
}

TEST_F(Session, TheLibraryOfOneVantle) {
  sign_in(10 * kMinute);
  fake_.route_authorised("GET", "/v1/me/library", ScriptedAnswer::json(200, R"({"teams":[]})"));
  ASSERT_TRUE(library(library_path("vantle/1")));
  ASSERT_TRUE(library());
  auto calls = fake_.requests_to("GET", "/v1/me/library");
  ASSERT_EQ(calls.size(), 2u);
  // The slash in the id is percent-encoded within the query value. Without an id there is no query
  // at all, not even an empty one.
  EXPECT_EQ(calls[0].target, "/v1/me/library?vantle=vantle%2F1");
  EXPECT_EQ(calls[1].target, "/v1/me/library");
}

TEST_F(Session, TheAuthorisedCallSendsItsBodyAsJson) {
  sign_in(10 * kMinute);
  fake_.route_authorised("PUT", "/v1/desktop", ScriptedAnswer::json(200, R"({"id":"d1"})"));
  // The byte 0xFF never occurs in valid UTF-8. It is sent as EF BF BD, the encoding of U+FFFD, so
  // one bad character does not stop the call. The members keep the order given here, which is not
  // alphabetical.
  JsonValue body = {{"name", "host"}, {"platform", "linux"}, {"bad", "\xff"}};
  auto result = run_sync(authorised_call_value(client_, "PUT", "/v1/desktop", body));
  ASSERT_TRUE(result) << fmt_cloud_error(result.error());
  auto sent = fake_.requests_to("PUT", "/v1/desktop").at(0);
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(sent.body, "{\"name\":\"host\",\"platform\":\"linux\",\"bad\":\"\xEF\xBF\xBD\"}");
}

// A keyring that holds one chosen write until the test lets it go (or a second has passed),
// telling the test when that write has begun.
class HeldWriteStore final : public core::SecretStore {
 public:
  // The inner store is shared with the test, which can therefore look at what was really written
  // without passing through the hold.
  explicit HeldWriteStore(std::shared_ptr<core::MemorySecretStore> inner)
      : inner_(std::move(inner)) {}

  // `on_reach` runs on whichever thread performs the write, before the wait begins.
  void hold(std::string name, std::function<void()> on_reach) {
    std::lock_guard lock(mutex_);
    held_ = std::move(name);
    on_reach_ = std::move(on_reach);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that a writer about to wait cannot miss it. It is never reset:
      // after a release, later writes no longer wait.
      released_ = true;
    }
    changed_.notify_all();
  }

  std::expected<std::optional<std::string>, core::StoreError> get(std::string_view name) override {
    return inner_->get(name);
  }
  std::expected<void, core::StoreError> set(std::string_view name, std::string_view text) override {
    std::function<void()> reached;
    {
      std::lock_guard lock(mutex_);
      // Taking the callback out leaves an empty one behind, so only the first write of the chosen
      // name is held and a later one passes straight through.
      if (name == held_) reached = std::exchange(on_reach_, {});
    }
    if (reached) {
      // Called with the mutex free, so the callback may itself use `hold` or `release` without
      // deadlocking.
      reached();
      std::unique_lock lock(mutex_);
      // Returns at once if the release came first. The time limit keeps a test that never releases
      // from hanging, and the write goes ahead in either case.
      changed_.wait_for(lock, 1s, [this] { return released_; });
    }
    // The value reaches the inner store only after the wait, so during the hold the entry still
    // has its former content.
    return inner_->set(name, text);
  }
  std::expected<void, core::StoreError> remove(std::string_view name) override {
    return inner_->remove(name);
  }

 private:
  std::shared_ptr<core::MemorySecretStore> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_;
  std::function<void()> on_reach_;
  bool released_ = false;
};

// Asks for a token until `stop` is set; true when the asker was cut off before it had one.
boost::asio::awaitable<bool> ask_until(std::shared_ptr<CloudClient> client,
                                       std::shared_ptr<platform::BroadcastEvent> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  // `||` ends with whichever finishes first and cancels the other. Index 1 is the stop event,
  // meaning the token request was cancelled before it had an answer.
  auto raced = co_await (access_token(client, kAuthorisedMinValidityMs) || stop->wait());
  co_return raced.index() == 1;
}

boost::asio::awaitable<void> sign_out(std::shared_ptr<CloudClient> client) {
  // The guard lives until the coroutine ends, so the session stays locked while both memory and
  // store are cleared.
  auto guard = co_await client->session().lock();
  co_await clear_session(*guard, client->store());
}

TEST_F(Session, ACallerCutOffDuringARefreshLosesNothing) {
  // The cloud rotates refresh tokens: a refresh whose answer was not kept whole would end the
  // session at the next one.
  enum class Point { request_sent, session_written, access_written };
  // The three points follow the course of a refresh: sent to the cloud, then saved as the session,
  // then as the access token.
  struct Case {
    const char* name;
    Point point;
  };
  const Case cases[] = {{"while the cloud answers", Point::request_sent},
                        {"while the session is written", Point::session_written},
                        {"while the access token is written", Point::access_written}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the slow refresh route of the first case, which would otherwise delay the later ones
    // and signal an event that is no longer in use.
    fake_.clear_routes();
    auto memory = std::make_shared<core::MemorySecretStore>();
    // The client writes through the holding store, while the checks below read `memory` directly.
    auto keyring = std::make_shared<HeldWriteStore>(memory);
    CloudClientOptions options{fake_.origin(), "1.2.3", keyring, true};
    auto client = *CloudClient::create(std::move(options));
    const auto now = unix_now_ms();
    auto issued = fake_.issue_session("user-1", now - kMinute, now + 24 * 60 * kMinute);
    // Only the session is stored. With no access entry to load, the first call is bound to
    // refresh.
    memory->put("session", session_json({issued.refresh_token, issued.refresh_expires_at,
                                         issued.session_id, issued.user_id}));

    auto stop = std::make_shared<platform::BroadcastEvent>();
    switch (c.point) {
      case Point::request_sent:
        // `stop` is set once the cloud has exchanged the tokens, with the answer still 300 ms
        // away.
        slow_refreshes(300ms, stop);
        break;
      case Point::session_written:
        keyring->hold("session", [stop] { stop->set(); });
        break;
      case Point::access_written:
        keyring->hold("session-access", [stop] { stop->set(); });
        break;
    }
    const int refreshes = fake_.refresh_count();
    // True confirms that the caller really was cut off; if it had received its token first, the
    // case would prove nothing.
    EXPECT_TRUE(run_sync(ask_until(client, stop)));
    // Lets the held write continue. In the first case nothing is held and this has no effect.
    keyring->release();

    // The refresh went on without its caller: the next caller finds its token.
    auto next = run_sync(access_token(client, kAuthorisedMinValidityMs));
    EXPECT_TRUE(next && *next);
    // Goes on to the next case, since the checks below read the token.
    if (!next || !*next) continue;
    auto current = *fake_.current_session(issued.session_id);
    EXPECT_EQ((*next)->accessToken, current.access_token);
    // Exactly one refresh for both callers: the second used the result of the one already under
    // way.
    EXPECT_EQ(fake_.refresh_count() - refreshes, 1);
    EXPECT_EQ(memory->peek("session"),
              session_json({current.refresh_token, current.refresh_expires_at, current.session_id,
                            "user-1"}));
    EXPECT_EQ(memory->peek("session-access"),
              access_token_json({current.access_token, current.access_expires_at}));

    // Memory holds the refresh token the cloud now expects: the user stays signed in.
    auto later = run_sync(access_token(client, 20 * kMinute));
    EXPECT_TRUE(later && *later);
    // The refreshed token has less than 20 minutes left, so asking for that much forces a second
    // refresh, which succeeds only with the exchanged refresh token.
    EXPECT_EQ(fake_.refresh_count() - refreshes, 2);
  }
}

TEST_F(Session, ASignOutDuringARefreshStillEndsTheSession) {
  sign_in(-kMinute);
  auto stop = std::make_shared<platform::BroadcastEvent>();
  slow_refreshes(300ms, stop);
  // Returns with the refresh still open: the cloud has taken it, but its answer is 300 ms away.
  EXPECT_TRUE(run_sync(ask_until(client_, stop)));
  // Signed out while the refresh still waits for its answer: the answer must not bring the
  // session back.
  run_sync(sign_out(client_));
  EXPECT_TRUE(store_->entries().empty());
  EXPECT_EQ(*run_sync(session_user_id(client_)), std::nullopt);
  EXPECT_EQ(token(), std::nullopt);
  // Still the one refresh from before the sign-out; asking again found no session to refresh.
  EXPECT_EQ(fake_.refresh_count(), 1);
}

// A store whose calls never come back normally.
class ThrowingStore final : public core::SecretStore {
 public:
  // Leaves by exception instead of returning a `StoreError`, a path that `MemorySecretStore::fail`
  // in the tests above does not take.
  std::expected<std::optional<std::string>, core::StoreError> get(std::string_view) override {
    throw std::runtime_error("lost");
  }
  std::expected<void, core::StoreError> set(std::string_view, std::string_view) override {
    throw std::runtime_error("lost");
  }
  std::expected<void, core::StoreError> remove(std::string_view) override {
    throw std::runtime_error("lost");
  }
};

TEST(SecretWrappers, ALostCallIsReportedAsInterrupted) {
  auto store = std::make_shared<ThrowingStore>();
  // All three wrappers must turn the exception into this one error value. The text "lost" does not
  // appear in it, and nothing is thrown on to the awaiting caller.
  const auto interrupted = core::StoreError::backend("the call was interrupted");
  EXPECT_EQ(run_sync(core::read_secret(store, "session")).error(), interrupted);
  EXPECT_EQ(run_sync(core::store_secret(store, "session", "x")).error(), interrupted);
  EXPECT_EQ(run_sync(core::delete_secret(store, "session")).error(), interrupted);
}

}  // namespace
}  // namespace quorvel::cloud
