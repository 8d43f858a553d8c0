/*
 * Follows a failure from the raw answer of a Vantle to the sentence a person reads.
 * device_error_code and device_error_message pull words out of a refusal's body, VantleError holds
 * the result, vantle_error_code turns it into a CoreError, and fmt_vantle_said joins that error's
 * message with the Vantle's own words. The tests are mostly tables of input and expected output.
 * The remaining tests cover the letter case helpers those texts use and the form of a request.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core_error.hpp"
#include "text.hpp"
#include "vantle/api.hpp"
#include "vantle/error.hpp"

namespace quorvel::vantle {
namespace {

using core::CoreError;

// An empty optional means that nothing was found, which is not the same as finding an empty text.
struct RefusalCase {
  std::string name;
  std::string body;
  std::optional<std::string> code;
  std::optional<std::string> message;
};

TEST(VantleRefusal, ReadsTheVantlesWords) {
  const std::string long_text(5000, 'x');
  // This is 2002 characters but 2005 bytes, since each accented letter takes two. Cutting at 2000
  // characters keeps one accented letter whole; cutting at 2000 bytes would split it in half.
  const std::string long_accented = std::string(1999, 'a') + "\u00e9\u00e9\u00e9";
  // A member gives the message only if it is text and not blank; otherwise the next one is tried,
  // and without any the trimmed body itself is the message. In the row with error 7, message null
  // and detail as an array, the search therefore ends at reason with "r".
  const RefusalCase cases[] = {
      {"json with error and message", R"({"error":"unauthorized","message":"token revoked"})",
       "unauthorized", "token revoked"},
      {"plain word between blanks", "  oops \n", std::nullopt, "oops"},
      {"empty body", "", std::nullopt, std::nullopt},
      {"blanks only", " \t\r\n ", std::nullopt, std::nullopt},
      {"blank message falls to detail", R"({"message":"   ","detail":"busy"})", std::nullopt,
       "busy"},
      {"error used as message", R"({"error":"bad_code"})", "bad_code", "bad_code"},
      {"message kept untrimmed", R"({"message":"  spaced  "})", std::nullopt, "  spaced  "},
      {"reason last", R"({"reason":"why","other":"x"})", std::nullopt, "why"},
      {"non-string members skipped", R"({"error":7,"message":null,"detail":["x"],"reason":"r"})",
       std::nullopt, "r"},
      {"empty error is no code", R"({"error":""})", std::nullopt, R"({"error":""})"},
      {"object without words gives its text", R"(  {"status":"nope"} )", std::nullopt,
       R"({"status":"nope"})"},
      {"array is not an object", R"(["message"])", std::nullopt, R"(["message"])"},
      {"long text cut to 2000 characters", long_text, std::nullopt, std::string(2000, 'x')},
      {"cut counts characters, not bytes", long_accented, std::nullopt,
       std::string(1999, 'a') + "\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_error_code(c.body), c.code);
    EXPECT_EQ(device_error_message(c.body), c.message);
  }
}

TEST(VantleRefusal, BodyReadAsUtf8WithReplacement) {
  // The bytes ff and fe cannot occur in UTF-8, and each becomes its own replacement character. The
  // body is already repaired when the error is made, so the message taken from it is valid text
  // too.
  const auto error = VantleError::refused(500, "bad \xff\xfe bytes");
  EXPECT_EQ(error.body, "bad \uFFFD\uFFFD bytes");
  EXPECT_EQ(error.message, "bad \uFFFD\uFFFD bytes");
  EXPECT_EQ(error.status, 500);
}

// One row follows a single error through its three forms: the lower-case display text, the
// CoreError, and the final sentence. The last two members of the CoreError are the Vantle's own
// words and the HTTP status, filled only for refusals.
struct TableCase {
  std::string name;
  VantleError error;
  std::string display;
  CoreError core;
  std::string said;
};

TEST(VantleErrorTable, TextsAndCoreErrors) {
  const auto refused_401 =
      VantleError::refused(401, R"({"error":"unauthorized","message":"token revoked"})");
  const auto refused_500 = VantleError::refused(500, "");
  // Unreachable, timeout and broken share one code and differ only in text. Among the refusals,
  // 401 has its own code because pairing again is the remedy, while 302 and 500 share
  // vantle_refused. The Vantle's words stay out of the message and are added after the dash, so
  // the 500 with an empty body ends without one.
  const TableCase cases[] = {
      {"unreachable",
       VantleError::unreachable("Connection refused"),
       "the Vantle could not be reached (Connection refused)",
       {"vantle_unreachable", "The Vantle could not be reached (Connection refused).", {}, {}},
       "The Vantle could not be reached (Connection refused)."},
      {"timeout",
       VantleError::timeout(),
       "the Vantle did not answer in time",
       {"vantle_unreachable", "The Vantle did not answer in time.", {}, {}},
       "The Vantle did not answer in time."},
      {"broken",
       VantleError::broken("end of stream"),
       "the connection to the Vantle broke (end of stream)",
       {"vantle_unreachable", "The connection to the Vantle broke (end of stream).", {}, {}},
       "The connection to the Vantle broke (end of stream)."},
      {"refused 401",
       refused_401,
       "the Vantle refused (HTTP 401): token revoked",
       {"vantle_unauthorized", "The Vantle no longer accepts this computer. Pair again.",
        "token revoked", 401},
       "The Vantle no longer accepts this computer. Pair again. \u2014 the Vantle said: token "
       "revoked"},
      {"refused without words",
       refused_500,
       "the Vantle refused (HTTP 500)",
       {"vantle_refused", "The Vantle refused.", {}, 500},
       "The Vantle refused."},
      {"refused 302",
       VantleError::refused(302, "moved"),
       "the Vantle refused (HTTP 302): moved",
       {"vantle_refused", "The Vantle refused.", "moved", 302},
       "The Vantle refused. \u2014 the Vantle said: moved"},
      {"invalid shows its own text",
       VantleError::invalid("The Vantle app id is missing."),
       "The Vantle app id is missing.",
       {"invalid_args", "The Vantle app id is missing.", {}, {}},
       "The Vantle app id is missing."},
      {"file read",
       VantleError::file_read("not a file"),
       "the file could not be read (not a file)",
       {"error", "The file could not be read (not a file).", {}, {}},
       "The file could not be read (not a file)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt_vantle_api_error(c.error), c.display);
    const CoreError core = vantle_error_code(c.error);
    EXPECT_EQ(core, c.core);
    EXPECT_EQ(core::fmt_vantle_said(core), c.said);
  }
}

TEST(CoreErrorText, CodedErrorCarriesNothingFromAVantle) {
  const auto error = core::coded_error("not_paired", "Pair this Vantle first.");
  EXPECT_EQ(error.code, "not_paired");
  EXPECT_EQ(error.message, "Pair this Vantle first.");
  EXPECT_FALSE(error.vantleMessage);
  EXPECT_FALSE(error.httpStatus);
  // With no words from a Vantle, the sentence is the message alone, with no dash after it.
  EXPECT_EQ(core::fmt_vantle_said(error), "Pair this Vantle first.");
}

TEST(CoreErrorText, CapitalizeFirst) {
  // Only the first character changes, so the second accented letter in the fifth row stays small.
  // The result can be longer than the input, as sharp s becomes "SS", and can leave the Latin-1
  // range, as y with diaeresis becomes U+0178. Text that starts with an invalid byte comes back
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"the Vantle", "The Vantle"},
      {"The Vantle", "The Vantle"},
      {"1 thing", "1 thing"},
      {"\u00e9t\u00e9", "\u00c9t\u00e9"},
      {"\u00dfe", "SSe"},
      {"\u00ff", "\u0178"},
      {"\u0142\u00f3d\u017a", "\u0141\u00f3d\u017a"},
      {"\u03c9mega", "\u03a9mega"},
      {"\u044f\u0431", "\u042f\u0431"},
      {"\u0131x", "Ix"},
      {"\u4e2d\u6587", "\u4e2d\u6587"},
      {"\xff rest", "\xff rest"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::capitalize_first(in), out) << in;
}

TEST(TextHelpers, LowerCase) {
  EXPECT_EQ(core::lower_case("Com.Example.GAME"), "com.example.game");
  EXPECT_EQ(core::lower_case("\u00c9\u0130\u03a3\u0416\u0178"), "\u00e9i\u03c3\u0436\u00ff");
}

TEST(VantleRequestForm, UrlAndToken) {
  VantleApi api;
  api.address = *parse_vantle_address("fe80::1");
  // Three things are settled in the URL: the IPv6 address gets its brackets, the missing port
  // becomes 8843, and the two leading slashes of the path shrink to one.
  const auto request = new_vantle_request("GET", api, "//v1/apps");
  EXPECT_EQ(request.http.method, "GET");
  EXPECT_EQ(request.http.url, "http://[fe80::1]:8843/v1/apps");
  EXPECT_FALSE(request.http.headers.contains("Authorization"));
  // The token is added to the request that is returned; the const original stays without an
  // Authorization header.
  const auto with_token = with_vantle_token(request, "abc");
  EXPECT_EQ(with_token.http.headers.get("Authorization"), "Bearer abc");
  // These are the defaults of an api that sets none of them, rising from 4 seconds for a probe to
  // 30 minutes for an upload.
  EXPECT_EQ(api.probe_timeout, std::chrono::seconds(4));
  EXPECT_EQ(api.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(api.approval_timeout, std::chrono::seconds(180));
  EXPECT_EQ(api.upload_timeout, std::chrono::seconds(1800));
}

}  // namespace
}  // namespace quorvel::vantle
