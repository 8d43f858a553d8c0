/*
 * Pins down how a failed request to a Vantle turns into words for the user. The first two tests
 * cover reading a refusal's body: picking a code and a message out of JSON or plain text, and
 * repairing bad UTF-8. The table then takes finished errors through two steps, from the API error
 * to a core error and from the core error to the sentence shown, and compares the short display
 * text on the side. The texts are compared whole, so a change of wording has to be made here as
 * well.
 */
#include "vantle/error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core_error.hpp"

namespace quorvel::vantle {
namespace {

using core::CoreError;

// One response body with what both readers must find in it. An empty code or message means that
// the reader returns nothing, which is not the same as returning an empty string.
struct RefusalCase {
  std::string name;
  std::string body;
  std::optional<std::string> code;
  std::optional<std::string> message;
};

TEST(VantleRefusal, ReadsTheVantlesWords) {
  const std::string long_text(5000, 'x');
  // Each accented letter takes two bytes. The cut at 2000 characters keeps 1999 letters and one
  // accented one, 2001 bytes in all, where a cut at 2000 bytes would split that letter in half.
  const std::string long_accented = std::string(1999, 'a') + "\u00e9\u00e9\u00e9";
  // A member that is blank or not a string is passed over for the next one that may hold words.
  // When none serves, the body itself is the message, trimmed of outer blanks, while a message
  // taken from a member keeps its blanks. A body of nothing but blanks gives no message at all.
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
    // The two readers are independent: a body may give a message without a code, and an error
    // member standing alone gives both.
    EXPECT_EQ(device_error_code(c.body), c.code);
    EXPECT_EQ(device_error_message(c.body), c.message);
  }
}

TEST(VantleRefusal, BodyReadAsUtf8WithReplacement) {
  // The bytes ff and fe never occur in UTF-8, and each becomes one replacement character. The
  // blank after them also ends the hex escape, which would otherwise swallow the b of the next
  // word.
  const auto error = VantleError::refused(500, "bad \xff\xfe bytes");
  EXPECT_EQ(error.body, "bad \uFFFD\uFFFD bytes");
  EXPECT_EQ(error.message, "bad \uFFFD\uFFFD bytes");
  EXPECT_EQ(error.status, 500);
}

// One error with its three renderings. The last, said, is made from the core error and not from
// the API error, so it can hold no more than the core error carries over.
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
  // With an empty body there are no words to quote, so the display text ends at the status and the
  // final sentence has no tail after a dash.
  const auto refused_500 = VantleError::refused(500, "");
  // Unreachable, timeout and broken share one core code and differ in the message alone. Among the
  // refusals 401 has a code of its own, as the cure is to pair again, while 302 and 500 get the
  // general one. Display texts start in lower case without a full stop, to fit inside a longer
  // sentence; the core messages are whole sentences. Text given to invalid passes through
  // unchanged.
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
    // Built from the converted error, so a slip in the conversion can show up here too.
    EXPECT_EQ(core::fmt_vantle_said(core), c.said);
  }
}

}  // namespace
}  // namespace quorvel::vantle
