// The request road to a Vantle on the wire: probes, refusals, time-outs, redirects, proxies
// and body caps, against the fake Vantle and raw peers on loopback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "fake_vantle.hpp"
#include "raw_peer.hpp"
#include "vantle/apps.hpp"
#include "vantle/info.hpp"
#include "wire_support.hpp"

namespace quorvel::vantle {
namespace {

using namespace std::chrono_literals;
using testing::FakeVantle;
using testing::FakeVantleInfo;
using testing::RawPeer;
using testing::ScriptedAnswer;
using wire_test::api_for;
using wire_test::run;
using wire_test::shared_client;

// Runs one probe to its end on the shared client. The transport is fixed to typed, which a hit
// must hand back unchanged.
auto probe(const VantleAddress& address, Duration timeout = kProbeTimeout) {
  return run(probe_vantle_info(shared_client(), address, timeout, Transport::typed));
}

TEST(VantleProbe, FindsAVantleWithoutToken) {
  FakeVantle fake;
  const auto address = wire_test::address_of(fake.address_text());
  const auto hit = probe(address);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->info,
            (VantleInfo{{"apps", "logs", "install"}, "VT-100", "Test Vantle", "VantleOS 3"}));
  EXPECT_EQ(hit->address, address);
  EXPECT_EQ(hit->transport, Transport::typed);
  // A fixed digest for a fixed info: any change in how the fingerprint is derived fails here, even
  // if the new way is consistent with itself.
  EXPECT_EQ(identity_fingerprint(hit->info),
            "61822697386d5d5b8dd85cad24e1f0dd5e7afc07c8491813b7e65852f4598e25");

  const auto request = fake.last_request("GET", "/vantle/info");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/vantle/info");
  // A probe goes out before it is known who is listening, so it must carry neither a token nor a
  // User-Agent.
  EXPECT_FALSE(request->has_header("Authorization"));
  EXPECT_FALSE(request->has_header("User-Agent"));
  EXPECT_EQ(request->header("Host"), fake.address_text());
}

// Covers an object without the needed fields, an empty object, text that is not JSON, and JSON
// that is not an object. All must end in the NotAVantle alternative and not in a VantleError,
// since something did answer.
TEST(VantleProbe, AnswersThatAreNotAVantle) {
  FakeVantle fake;
  const auto address = wire_test::address_of(fake.address_text());
  for (const std::string body : {R"({"os":"VantleOS"})", "{}", "hello", "[1,2]"}) {
    SCOPED_TRACE(body);
    fake.set_info_body(body);
    const auto result = probe(address);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<NotAVantle>(result.error()));
    EXPECT_EQ(probe_error(result.error(), address).code, "not_a_vantle");
  }
}

// A refusal is also no proof of a Vantle, but here the status and the plain text body are kept in
// the error, so the user can see what did answer.
TEST(VantleProbe, A404IsNotAVantleWithItsStatus) {
  FakeVantle fake;
  fake.script("GET", "/vantle/info", ScriptedAnswer::respond(404, "Not Found"));
  const auto address = wire_test::address_of(fake.address_text());
  const auto result = probe(address);
  ASSERT_FALSE(result.has_value());
  const auto error = probe_error(result.error(), address);
  EXPECT_EQ(error.code, "not_a_vantle");
  EXPECT_EQ(error.message,
            "Something answered at " + fake.address_text() + ", and it was not a Vantle.");
  EXPECT_EQ(error.httpStatus, 404);
  EXPECT_EQ(error.vantleMessage, "Not Found");
}

TEST(VantleProbe, NothingListening) {
  const auto port = wire_test::closed_port();
  const auto address = wire_test::address_of("127.0.0.1:" + std::to_string(port));
  const auto result = probe(address);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<VantleError>(result.error()));
  // The error is a variant: NotAVantle when something else answered, VantleError when the request
  // itself failed. std::get throws if the wrong one is held, hence the check before it.
  const auto& vantle_error = std::get<VantleError>(result.error());
  EXPECT_EQ(vantle_error.kind, VantleError::Kind::Unreachable);
  EXPECT_EQ(probe_error(result.error(), address),
            core::coded_error("vantle_unreachable",
                              "Nothing answered at 127.0.0.1:" + std::to_string(port) + "."));
  // The same error has two wordings. probe_error names the address that was tried, while
  // vantle_error_code puts the cause in brackets; that cause can differ between systems, so only
  // the start and the end are compared.
  const auto core = vantle_error_code(vantle_error);
  EXPECT_EQ(core.code, "vantle_unreachable");
  EXPECT_TRUE(core.message.starts_with("The Vantle could not be reached (")) << core.message;
  EXPECT_TRUE(core.message.ends_with(").")) << core.message;
}

TEST(VantleRequest, TimeOutIsUnreachableWithTheTimeoutSentence) {
  FakeVantle fake;
  fake.script("GET", "/vantle/info", ScriptedAnswer::stall());
  // The short limit replaces kProbeTimeout so that the test does not wait out the full default.
  const auto result = probe(wire_test::address_of(fake.address_text()), 300ms);
  ASSERT_FALSE(result.has_value());
  const auto& error = std::get<VantleError>(result.error());
  EXPECT_EQ(error.kind, VantleError::Kind::Timeout);
  // A time-out keeps its own kind but shares the code vantle_unreachable with a refused
  // connection; only the sentence tells them apart.
  EXPECT_EQ(vantle_error_code(error),
            core::coded_error("vantle_unreachable", "The Vantle did not answer in time."));
}

// Location points at a second fake that would count a request, so a count of zero there proves the
// redirect was not followed. The 302 itself comes back as a refusal with its status.
TEST(VantleRequest, ARedirectIsARefusalAndIsNotFollowed) {
  FakeVantle elsewhere;
  FakeVantle fake;
  fake.script("GET", "/v1/apps",
              ScriptedAnswer::respond(302, "", {{"Location", elsewhere.base_url() + "/v1/apps"}}));
  const auto result = run(list_vantle_apps(api_for(fake), "test-token"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, VantleError::Kind::Refused);
  EXPECT_EQ(result.error().status, 302);
  EXPECT_EQ(vantle_error_code(result.error()).code, "vantle_refused");
  EXPECT_EQ(vantle_error_code(result.error()).httpStatus, 302);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// Sets proxy variables for the life of the object.
class ProxyEnvironment {
 public:
  // Each old value is copied before setenv, which may invalidate the pointer from getenv. The
  // no_proxy variables are removed because they could exempt loopback, and the test would then
  // pass without showing anything.
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      ::setenv(name, proxy.c_str(), 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~ProxyEnvironment() {
    // Clears all six names first and then puts back those that had a value, so a name that was
    // unset before ends up unset again.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Both spellings are listed because HTTP clients differ in which of them they read.
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(VantleRequest, AProxyInTheEnvironmentIsNeverUsed) {
  // The proxy would answer 502, so a request that did go through it would show up as a refusal and
  // not as a hang.
  RawPeer proxy(RawPeer::Script{RawPeer::Step::read_request(),
                                RawPeer::Step::write("HTTP/1.1 502 Bad Gateway\r\n"
                                                     "Content-Length: 0\r\n\r\n")});
  FakeVantle fake;
  ProxyEnvironment environment(proxy.http_origin());
  const auto result = run(list_vantle_apps(api_for(fake), "test-token"));
  ASSERT_TRUE(result.has_value()) << fmt_vantle_api_error(result.error());
  EXPECT_TRUE(result->readable);
  EXPECT_EQ(fake.request_count(), 1u);
  // The count is what proves the rule: the proxy must not even be connected to.
  EXPECT_EQ(proxy.connection_count(), 0u);
}

TEST(VantleRequest, BodiesOverTheirCapAreBroken) {
  FakeVantle fake;
  const auto address = wire_test::address_of(fake.address_text());

  // An info answer over 1 MiB.
  fake.set_info_body(R"({"name":")" + std::string(kMaxVantleBody, 'x') + R"("})");
  const auto info = probe(address);
  ASSERT_FALSE(info.has_value());
  const auto& info_error = std::get<VantleError>(info.error());
  EXPECT_EQ(info_error.kind, VantleError::Kind::Broken) << fmt_vantle_api_error(info_error);

  // A refusal over 1 MiB.
  fake.script("GET", "/v1/apps",
              ScriptedAnswer::respond(500, std::string(kMaxVantleBody + 1, 'x'),
                                      {{"Content-Type", "text/plain"}}));
  const auto refused = run(list_vantle_apps(api_for(fake), "test-token"));
  ASSERT_FALSE(refused.has_value());
  // The status 500 has arrived by then, yet the kind is Broken and not Refused, because the
  // refusal's body could not be read whole.
  EXPECT_EQ(refused.error().kind, VantleError::Kind::Broken);
  // Without this the scripted refusal could stand in the way of the list bodies set below.
  fake.clear_scripts();

  // An app list over 1 MiB but within its own cap is read whole...
  const std::string padding(3 * 1024 * 1024, 'p');
  // The 3 MiB note lies between the two caps. Entry b comes after it, so finding b shows that the
  // body was read to its end and not cut at 1 MiB.
  fake.set_apps_body(R"([{"id":"a","note":")" + padding + R"("},{"id":"b"}])");
  const auto big = run(list_vantle_apps(api_for(fake), "test-token"));
  ASSERT_TRUE(big.has_value()) << fmt_vantle_api_error(big.error());
  ASSERT_EQ(big->apps.size(), 2u);
  EXPECT_EQ(big->apps[1].id, "b");

  // ...and one over 8 MiB is not, also when it comes without a length.
  const std::string huge(kMaxAppListBody, 'p');
  fake.set_apps_body(R"([{"id":"a","note":")" + huge + R"("}])");
  const auto over = run(list_vantle_apps(api_for(fake), "test-token"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, VantleError::Kind::Broken);

  ScriptedAnswer chunked = ScriptedAnswer::respond(200, R"([{"id":"a","note":")" + huge + R"("}])");
  // A chunked answer announces no length, so the cap can only be kept by counting bytes as they
  // arrive. A check of Content-Length alone would let this body through.
  chunked.chunked = true;
  fake.script("GET", "/v1/apps", chunked);
  const auto over_chunked = run(list_vantle_apps(api_for(fake), "test-token"));
  ASSERT_FALSE(over_chunked.has_value());
  EXPECT_EQ(over_chunked.error().kind, VantleError::Kind::Broken);
}

// The status line says 200, but the connection closes before the 4000 bytes are complete. The kind
// is Broken, and to callers it has the code vantle_unreachable, as a time-out has.
TEST(VantleRequest, AnAnswerCutShortIsBroken) {
  FakeVantle fake;
  fake.script("GET", "/v1/apps", ScriptedAnswer::mid_body_close(200, std::string(4000, 'x'), 100));
  const auto result = run(list_vantle_apps(api_for(fake), "test-token"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, VantleError::Kind::Broken);
  EXPECT_EQ(vantle_error_code(result.error()).code, "vantle_unreachable");
}

}  // namespace
}  // namespace quorvel::vantle
