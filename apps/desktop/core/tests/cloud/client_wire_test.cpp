// The request road against the fake cloud: decoding, the error envelope, the single resend of a
// GET or PUT on a broken connection, time-outs, redirects, the environment's proxy and TLS.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/library.hpp"
#include "cloud_support.hpp"
#include "connect_proxy.hpp"
#include "fake_cloud.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

namespace quorvel::cloud {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::cloud_error;
using quorvel::testing::FakeCloud;
using quorvel::testing::FakeCloudOptions;
using quorvel::testing::ScriptedAnswer;
using test::run_sync;
using ::testing::HasSubstr;

// Clears the proxy variables on both sides of each test: before, so that the machine's own
// settings cannot reroute a request, and after, because setenv changes the whole process and would
// reach the next test.
class Road : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_proxy_env(); }
  void TearDown() override { test::clear_proxy_env(); }

  // Joins the path to the client's base, runs the coroutine to its end and hands back its result.
  // Without a timeout the client's own deadline applies, and an empty body is not set on the
  // request at all.
  std::expected<JsonValue, CloudError> fetch(const std::shared_ptr<CloudClient>& client,
                                             std::string method, std::string path,
                                             std::optional<net::Duration> timeout = std::nullopt,
                                             std::string body = {}) {
    net::Request request(std::move(method), join_url(client->base(), path));
    if (!body.empty()) request.set_body(std::move(body));
    return run_sync(fetch_json_value(client, std::move(request), timeout));
  }
};

TEST_F(Road, DecodesAnAnswerAndSendsTheUserAgent) {
  FakeCloud fake;
  fake.route("GET", "/v1/thing", ScriptedAnswer::json(200, R"({"a":[1,"x"]})"));
  // The extra slash on the origin must not reach the wire: the target seen below is /v1/thing, not
  // //v1/thing.
  auto setup = test::make_cloud_client(fake.origin() + "/");
  auto value = fetch(setup.client, "GET", "/v1/thing");
  ASSERT_TRUE(value) << fmt_cloud_error(value.error());
  EXPECT_EQ(value->dump(), R"({"a":[1,"x"]})");
  auto seen = fake.requests_to("GET", "/v1/thing");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/thing");
  EXPECT_EQ(seen[0].user_agent, "Quorvel-Desktop/1.2.3");
  // No bearer was put on this request, so the client must not add an authorization header by
  // itself.
  EXPECT_EQ(seen[0].authorization, "");
}

TEST_F(Road, EmptyAnswersReadAsNull) {
  FakeCloud fake;
  fake.route("GET", "/v1/no-content", ScriptedAnswer::json(204, ""));
  fake.route("GET", "/v1/empty", ScriptedAnswer::json(200, ""));
  auto setup = test::make_cloud_client(fake.origin());
  for (const char* path : {"/v1/no-content", "/v1/empty"}) {
    auto value = fetch(setup.client, "GET", path);
    ASSERT_TRUE(value) << path;
    EXPECT_TRUE(value->is_null()) << path;
  }
  // A record is not null.
  auto library = run_sync(fetch_json<Library>(
      setup.client, net::Request("GET", join_url(setup.client->base(), "v1/empty")),
      &decode_library));
  // The same empty 200 that reads as null above fails once a decoder wants a record. The error is
  // Unexpected and keeps the status, since the server did answer.
  ASSERT_FALSE(library);
  const auto* unexpected = std::get_if<CloudError::Unexpected>(&library.error().kind);
  ASSERT_NE(unexpected, nullptr);
  EXPECT_EQ(unexpected->status, 200);
}

TEST_F(Road, AnswersThatAreNotSuccessOrNotJson) {
  FakeCloud fake;
  fake.route("GET", "/v1/text", ScriptedAnswer::text(500, "the database is down"));
  fake.route("GET", "/v1/missing",
             cloud_error(404, "vantle_not_found", "That Vantle is not yours."));
  // The body breaks off after a complete token field, so a parser message that quoted its input
  // would give the token away. The loop below checks that the formatted error does not contain it.
  fake.route("GET", "/v1/bad", ScriptedAnswer::json(200, R"({"token":"SECRET-1" oops)"));
  // One complete value followed by a second is refused as a whole; the first is not returned.
  fake.route("GET", "/v1/trailing", ScriptedAnswer::json(200, R"({} {})"));
  auto setup = test::make_cloud_client(fake.origin());

  auto text = fetch(setup.client, "GET", "v1/text");
  ASSERT_FALSE(text);
  // A body that is not the error envelope gives the general code "error", with the status and the
  // body text inside the message. A real envelope, as in the 404 below, keeps its own code and
  // message.
  EXPECT_EQ(text.error(),
            CloudError::api("error", "Quorvel answered 500: the database is down", 500));

  auto missing = fetch(setup.client, "GET", "v1/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CloudError::api("vantle_not_found", "That Vantle is not yours.", 404));
  EXPECT_EQ(fmt_cloud_error(missing.error()), "That Vantle is not yours.");

  for (const char* path : {"v1/bad", "v1/trailing"}) {
    auto bad = fetch(setup.client, "GET", path);
    ASSERT_FALSE(bad);
    const auto* unexpected = std::get_if<CloudError::Unexpected>(&bad.error().kind);
    ASSERT_NE(unexpected, nullptr) << path;
    EXPECT_EQ(unexpected->status, 200);
    EXPECT_THAT(fmt_cloud_error(bad.error()), ::testing::Not(HasSubstr("SECRET")));
  }
}

TEST_F(Road, ARequestThatCouldNotBeBuiltSendsNothing) {
  FakeCloud fake;
  auto setup = test::make_cloud_client(fake.origin());
  // The request argument is an expected, so a failure to build the URL can be passed straight in.
  // Its text comes back as Unreachable, and the connection count shows that the network was not
  // touched.
  auto result = run_sync(fetch_json_value(setup.client, std::unexpected(std::string("bad URL"))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CloudError::unreachable("bad URL"));
  EXPECT_EQ(fake.connection_count(), 0u);
}

// A kept-alive connection that the server drops just as the next request arrives on it.
TEST_F(Road, OnlyGetAndPutAreSentAgainWhenAReusedConnectionBreaks) {
  struct Case {
    std::string method;
    bool resent;
  };
  // PUT may be repeated because a second identical one leaves the same state, whereas a repeated
  // POST could act twice. DELETE is not resent either, although HTTP counts it as idempotent.
  const std::vector<Case> cases = {
      {"GET", true}, {"PUT", true}, {"POST", false}, {"DELETE", false}, {"PATCH", false}};
  for (const auto& c : cases) {
    FakeCloud fake;
    // The prime request is answered normally and leaves connection 1 open for reuse; the drop hits
    // whatever arrives on it next. Without this step the request under test would open a fresh
    // connection and no reuse would be tested.
    fake.route("GET", "/v1/prime", ScriptedAnswer::json(200, "{}").then_drop_next());
    fake.route(c.method, "/v1/thing", ScriptedAnswer::json(200, R"({"ok":true})"));
    auto setup = test::make_cloud_client(fake.origin());
    ASSERT_TRUE(fetch(setup.client, "GET", "v1/prime"));
    auto result = fetch(setup.client, c.method, "v1/thing", std::nullopt, R"({"n":1})");

    auto sent = fake.requests_to(c.method, "/v1/thing");
    if (c.resent) {
      ASSERT_TRUE(result) << c.method << ": " << fmt_cloud_error(result.error());
      // Both attempts reached the server: the first on connection 1, where it was dropped, the
      // second on another connection. The body must go out again in full, so it has to outlive the
      // first attempt.
      ASSERT_EQ(sent.size(), 2u) << c.method;
      EXPECT_EQ(sent[0].connection, 1u);
      EXPECT_NE(sent[1].connection, 1u);
      EXPECT_EQ(sent[1].body, R"({"n":1})");
    } else {
      ASSERT_FALSE(result) << c.method;
      EXPECT_TRUE(std::holds_alternative<CloudError::Unreachable>(result.error().kind));
      // A wrong resend could still be on its way when the error returns; the pause gives it time
      // to arrive and be counted.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(fake.count(c.method, "/v1/thing"), 1u) << c.method;
    }
  }
}

TEST_F(Road, AResendIsSentOnceAndItsFailureIsFinal) {
  FakeCloud fake;
  // Here each attempt is closed without an answer. The client is new, so the first GET travels on
  // a fresh connection and is still resent: reuse is not a condition. Two arrivals for GET are the
  // original and one resend, and POST stays at one.
  fake.route("GET", "/v1/gone", ScriptedAnswer::close_no_answer());
  fake.route("POST", "/v1/gone", ScriptedAnswer::close_no_answer());
  auto setup = test::make_cloud_client(fake.origin());
  auto get = fetch(setup.client, "GET", "v1/gone");
  ASSERT_FALSE(get);
  EXPECT_TRUE(std::holds_alternative<CloudError::Unreachable>(get.error().kind));
  auto post = fetch(setup.client, "POST", "v1/gone", std::nullopt, "{}");
  ASSERT_FALSE(post);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.count("GET", "/v1/gone"), 2u);
  EXPECT_EQ(fake.count("POST", "/v1/gone"), 1u);
}

TEST_F(Road, AConnectFailureIsNotSentAgain) {
  std::uint16_t port;
  {
    // The fake lives only long enough to learn a port. Leaving the scope destroys it, so nothing
    // listens there and the connect is refused.
    FakeCloud closed;
    port = closed.port();
  }
  auto setup = test::make_cloud_client("http://127.0.0.1:" + std::to_string(port));
  auto result = fetch(setup.client, "GET", "v1/thing");
  ASSERT_FALSE(result);
  const auto* unreachable = std::get_if<CloudError::Unreachable>(&result.error().kind);
  ASSERT_NE(unreachable, nullptr);
  EXPECT_THAT(unreachable->text, HasSubstr("refused"));
}

// The road's deadline covers the whole exchange, replaces the caller's own and is never
// followed by a resend. Shortened here from its 30 s.
TEST_F(Road, TimeOutsGiveTheirOwnTextAndAreNotSentAgain) {
  FakeCloud fake;
  fake.route("GET", "/v1/stall", ScriptedAnswer::stall());
  // Here the answer starts and then stops partway through the body, so a deadline that ended with
  // the headers would hang on this path.
  fake.route("GET", "/v1/stall-in-body", ScriptedAnswer::stall_in_body(std::string(4000, 'x')));
  // The 200 ms delay lies between the two deadlines used at the end: 50 ms fails and 5 s succeeds.
  fake.route("GET", "/v1/slow", ScriptedAnswer::json(200, "{}").after(200ms));
  auto setup = test::make_cloud_client(fake.origin(), 300ms);

  for (const char* path : {"/v1/stall", "/v1/stall-in-body"}) {
    net::Request request("GET", join_url(setup.client->base(), path));
    request.timeout = std::chrono::hours(1);  // the road replaces it
    auto started = std::chrono::steady_clock::now();
    auto result = run_sync(fetch_json_value(setup.client, std::move(request)));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), CloudError::unreachable("it took too long to answer")) << path;
    // A loose bound: far above the 300 ms deadline, so that a slow machine passes, and far below
    // the hour set on the request, which would show if it were still in force.
    EXPECT_LT(took, 10s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.count("GET", path), 1u) << path;
  }

  // A deadline given by the caller replaces the client's.
  EXPECT_FALSE(fetch(setup.client, "GET", "v1/slow", 50ms));
  EXPECT_TRUE(fetch(setup.client, "GET", "v1/slow", 5s));
}

TEST_F(Road, RedirectsAreFollowedWithinTheirLimits) {
  FakeCloud fake;
  FakeCloud other;
  fake.route("GET", "/v1/old", ScriptedAnswer::redirect(302, "/v1/new"));
  fake.route("GET", "/v1/new", ScriptedAnswer::json(200, R"({"moved":true})"));
  // The second fake listens on a port of its own, which is enough to make it a different origin.
  fake.route("GET", "/v1/away", ScriptedAnswer::redirect(307, other.origin() + "/v1/there"));
  other.route("GET", "/v1/there", ScriptedAnswer::json(200, "{}"));
  fake.route("GET", "/v1/loop", ScriptedAnswer::redirect(302, "/v1/loop"));
  auto setup = test::make_cloud_client(fake.origin());

  auto moved = fetch(setup.client, "GET", "v1/old");
  ASSERT_TRUE(moved) << fmt_cloud_error(moved.error());
  EXPECT_EQ((*moved)["moved"], true);

  // Another origin never sees the bearer token.
  net::Request away("GET", join_url(setup.client->base(), "v1/away"));
  with_bearer(away, "tok-1");
  ASSERT_TRUE(run_sync(fetch_json_value(setup.client, std::move(away))));
  EXPECT_EQ(fake.requests_to("GET", "/v1/away").at(0).authorization, "Bearer tok-1");
  EXPECT_EQ(other.requests_to("GET", "/v1/there").at(0).authorization, "");

  auto loop = fetch(setup.client, "GET", "v1/loop");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(std::holds_alternative<CloudError::Unreachable>(loop.error().kind));
  // Eleven arrivals are the first request plus ten followed redirects. A resend after the failure
  // would raise the count further, so this also shows that running out of redirects is final.
  EXPECT_EQ(fake.count("GET", "/v1/loop"), 11u);
}

// Adds certificates to the road: a fake that serves TLS with a test key, and a file holding the
// test authority for the client to trust.
class TlsRoad : public Road {
 protected:
  std::filesystem::path write_ca(const std::string& pem) {
    auto path = dir_ / "ca.pem";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before a client is given its path.
    std::ofstream(path) << pem;
    return path;
  }
  static FakeCloudOptions tls_options(const quorvel::testing::TestPki& pki) {
    FakeCloudOptions options;
    options.tls_cert_chain_pem = pki.server_chain_pem;
    options.tls_key_pem = pki.server_key_pem;
    return options;
  }
  // Must stay declared before dir_, which is initialised from it. It also has to live as long as
  // the test, since the authority file is inside.
  quorvel::testing::TempDir temp_{"quorvel-cloud-tls"};
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(TlsRoad, TrustsTheGivenAuthorityAndChecksTheHostName) {
  auto pki = quorvel::testing::make_test_pki({"localhost"}, {"127.0.0.1"});
  FakeCloud fake(tls_options(pki));
  fake.route("GET", "/v1/thing", ScriptedAnswer::json(200, "{}"));
  const auto ca = write_ca(pki.ca_pem);

  // The URL says localhost because the certificate is checked against the name in the URL, and
  // that name is in the certificate.
  auto trusted = test::make_cloud_client(fake.origin_with_host("localhost"), kRequestTimeout, ca);
  auto ok = fetch(trusted.client, "GET", "v1/thing");
  EXPECT_TRUE(ok) << fmt_cloud_error(ok.error());

  // Only the system store: the test authority is unknown.
  auto untrusted = test::make_cloud_client(fake.origin_with_host("localhost"));
  auto refused = fetch(untrusted.client, "GET", "v1/thing");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<CloudError::Unreachable>(refused.error().kind));
  // The one arrival belongs to the trusted client. The other gave up during the handshake, before
  // any request was sent.
  EXPECT_EQ(fake.count("GET", "/v1/thing"), 1u);
}

TEST_F(TlsRoad, ACertificateForAnotherHostIsRefused) {
  auto pki = quorvel::testing::make_test_pki({"cloud.other.test"}, {});
  FakeCloud fake(tls_options(pki));
  fake.route("GET", "/v1/thing", ScriptedAnswer::json(200, "{}"));
  // The authority is trusted here, so the refusal can only come from the name: the certificate is
  // for cloud.other.test and the URL says localhost.
  auto setup = test::make_cloud_client(fake.origin_with_host("localhost"), kRequestTimeout,
                                       write_ca(pki.ca_pem));
  auto refused = fetch(setup.client, "GET", "v1/thing");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<CloudError::Unreachable>(refused.error().kind));
  EXPECT_EQ(fake.count("GET", "/v1/thing"), 0u);
}

TEST_F(TlsRoad, NeverFollowsARedirectFromHttpsToHttp) {
  auto pki = quorvel::testing::make_test_pki({"localhost"}, {});
  FakeCloud secure(tls_options(pki));
  FakeCloud plain;
  secure.route("GET", "/v1/down", ScriptedAnswer::redirect(302, plain.origin() + "/v1/plain"));
  plain.route("GET", "/v1/plain", ScriptedAnswer::json(200, "{}"));
  // The client trusts the first server, so the exchange gets as far as the redirect. The step down
  // to http then fails the request instead of returning the 302 as an answer, and the plain server
  // sees nothing.
  auto setup = test::make_cloud_client(secure.origin_with_host("localhost"), kRequestTimeout,
                                       write_ca(pki.ca_pem));
  auto result = fetch(setup.client, "GET", "v1/down");
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<CloudError::Unreachable>(result.error().kind));
  EXPECT_EQ(plain.count("GET", "/v1/plain"), 0u);
}

TEST_F(TlsRoad, GoesThroughTheEnvironmentsProxyUnlessNoProxyNamesTheHost) {
  auto pki = quorvel::testing::make_test_pki({"localhost"}, {});
  FakeCloud fake(tls_options(pki));
  fake.route("GET", "/v1/thing", ScriptedAnswer::json(200, "{}"));
  quorvel::testing::ConnectProxy proxy;
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  auto setup = test::make_cloud_client(fake.origin_with_host("localhost"), kRequestTimeout,
                                       write_ca(pki.ca_pem));

  auto via_proxy = fetch(setup.client, "GET", "v1/thing");
  ASSERT_TRUE(via_proxy) << fmt_cloud_error(via_proxy.error());
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  // For https the proxy is asked only for a tunnel to host and port; the path /v1/thing travels
  // inside TLS and does not show up in this line.
  EXPECT_EQ(proxy.request_lines()[0],
            "CONNECT localhost:" + std::to_string(fake.port()) + " HTTP/1.1");

  ::setenv("no_proxy", "localhost", 1);
  // Closes the kept tunnel. If it were reused, no new CONNECT would be sent and the count would
  // stay at one even with no_proxy ignored. The variable is set after the client was built, so it
  // must be read for later connections too.
  setup.client->http()->close_idle();
  auto direct = fetch(setup.client, "GET", "v1/thing");
  ASSERT_TRUE(direct) << fmt_cloud_error(direct.error());
  EXPECT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(fake.count("GET", "/v1/thing"), 2u);
}

}  // namespace
}  // namespace quorvel::cloud
