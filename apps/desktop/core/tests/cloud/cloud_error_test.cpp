/*
 * Pins the texts and codes that cloud failures turn into, without any network. A failed exchange
 * is first classed as stale or not and given a text, an answer with an error status is read into
 * an API error, and both end as one error type that is formatted for the user and mapped to a core
 * error. The expected strings are exact, so a change of wording fails here.
 */
#include "cloud/cloud_error.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/client.hpp"

namespace quorvel::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CloudError, TextsAndCoreErrors) {
  struct Case {
    CloudError error;
    std::string code, message;
  };
  // The core code is coarser than the cloud error: an API error with code not_found still maps to
  // api_unreachable and keeps only its message. Failures of the secret store map to "error".
  const std::vector<Case> cases = {
      {CloudError::signed_out(), "signed_out", "Sign in to Quorvel first."},
      {CloudError::unreachable("Connection refused"), "api_unreachable",
       "Quorvel could not be reached (Connection refused)."},
      {CloudError::api("not_found", "No such job.", 404), "api_unreachable", "No such job."},
      {CloudError::unexpected(200, "missing field `id`"), "api_unreachable",
       "Quorvel answered 200 with something unexpected (missing field `id`)."},
      {CloudError::store(core::StoreError::backend("the keychain failed")), "error",
       "the secret store failed: the keychain failed"},
      {CloudError::store(core::StoreError::invalid_name()), "error",
       "that is not a name a secret can be kept under"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_cloud_error(c.error), c.message);
    auto core = error_code_of(c.error);
    EXPECT_EQ(core.code, c.code);
    EXPECT_EQ(core.message, c.message);
    EXPECT_FALSE(core.vantleMessage.has_value());
    // Holds for the 404 case as well: the status is not carried over into the core error.
    EXPECT_FALSE(core.httpStatus.has_value());
  }
}

TEST(ErrorEnvelope, ReadsTheEnvelopeOrFallsBackToTheStatusAndBody) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code, message;
  };
  const std::string e300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
    return s;
  }();
  // Each é takes two bytes, so 400 bytes are 200 characters. A body of 300 such characters must be
  // cut to these 200, which shows that the limit counts characters and does not split one.
  const std::string e200 = e300.substr(0, 400);
  // The envelope counts only if code and message are both strings: a missing message, a null code
  // or a repeated error key falls back to status and raw body, while extra keys are ignored. In
  // the fallback, whitespace is kept and the invalid byte FF becomes U+FFFD, so the message stays
  // valid UTF-8.
  const std::vector<Case> cases = {
      {404, R"({"error":{"code":"not_found","message":"No such job."}})", "not_found",
       "No such job."},
      {409, R"({"error":{"code":"a","message":"b","extra":1},"other":[1]})", "a", "b"},
      {500, "oops", "error", "Quorvel answered 500: oops"},
      {503, "", "error", "Quorvel answered 503: "},
      {500, " padded \n", "error", "Quorvel answered 500:  padded \n"},
      {400, R"({"error":{"code":"x"}})", "error",
       R"(Quorvel answered 400: {"error":{"code":"x"}})"},
      {400, R"({"error":{"code":null,"message":"m"}})", "error",
       R"(Quorvel answered 400: {"error":{"code":null,"message":"m"}})"},
      {400, R"({"error":{"code":"a","message":"b"},"error":{"code":"c","message":"d"}})", "error",
       R"(Quorvel answered 400: {"error":{"code":"a","message":"b"},"error":{"code":"c","message":"d"}})"},
      {502, e300, "error", "Quorvel answered 502: " + e200},
      {500, "bad \xff byte", "error", "Quorvel answered 500: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    auto error = read_error_envelope(c.status, c.body);
    const auto* api = error.as_api();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status, c.status);
    EXPECT_EQ(api->code, c.code) << c.body;
    EXPECT_EQ(api->message, c.message) << c.body;
  }
}

TEST(TransportFailure, OnlyBreaksAfterConnectAreStaleAndTimeOutsHaveTheirOwnText) {
  using net::HttpErrorKind;
  using net::HttpPhase;
  struct Case {
    net::HttpError error;
    bool stale;
    std::string text;
  };
  auto make = [](HttpPhase phase, HttpErrorKind kind, std::string text, bool reused = false) {
    net::HttpError e;
    e.phase = phase;
    e.kind = kind;
    e.text = std::move(text);
    e.reused_connection = reused;
    return e;
  };
  // Phase and kind decide together. An io or protocol failure while sending or reading is stale,
  // but a body over the limit is not, although it too occurs while reading. The partial message
  // case leaves the reused flag false and is still stale, so the flag is not required.
  const std::vector<Case> cases = {
      {make(HttpPhase::connect, HttpErrorKind::io, "Connection refused"), false,
       "Connection refused"},
      {make(HttpPhase::connect, HttpErrorKind::tls, "certificate verify failed"), false,
       "certificate verify failed"},
      {make(HttpPhase::send, HttpErrorKind::io, "Broken pipe", true), true, "Broken pipe"},
      {make(HttpPhase::read, HttpErrorKind::io, "end of stream", true), true, "end of stream"},
      {make(HttpPhase::read, HttpErrorKind::protocol, "partial message"), true, "partial message"},
      {make(HttpPhase::timeout, HttpErrorKind::timeout, "Operation timed out"), false,
       "it took too long to answer"},
      {make(HttpPhase::read, HttpErrorKind::too_large, "body limit exceeded"), false,
       "body limit exceeded"},
      {make(HttpPhase::connect, HttpErrorKind::redirect, "too many redirects"), false,
       "too many redirects"},
      {make(HttpPhase::connect, HttpErrorKind::invalid_request, "bad URL"), false, "bad URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stale_connection(c.error), c.stale) << c.error.text;
    // The transport's own text passes through unchanged except for the time-out, where "Operation
    // timed out" is replaced by a fixed sentence.
    EXPECT_EQ(transport_error(c.error), CloudError::unreachable(c.text));
  }
}

}  // namespace
}  // namespace quorvel::cloud
