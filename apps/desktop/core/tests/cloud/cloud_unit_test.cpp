// Pure parts of the cloud client: addresses, error texts, the error envelope, the reading of
// transport failures, secret names, and the strict decoding of every cloud record.
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/client.hpp"
#include "cloud/library.hpp"
#include "cloud/session.hpp"

namespace quorvel::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Encoding works on bytes, not characters, so the two-byte UTF-8 é becomes two escapes. Letters,
// digits, '-', '_' and '~' pass through, while a dot does not: "a.b/c" gives "a%2Eb%2Fc". That set
// is narrower than RFC 3986's unreserved one, so a general-purpose encoder is no drop-in
// replacement.
TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  // The last case gives its length explicitly, because building a string from the bare literal
  // would stop at the NUL and test an empty input instead of the bytes 00 FF.
  const std::vector<Case> cases = {
      {"01HZX3K4M5N6P7Q8R9S0T1V2W3", "01HZX3K4M5N6P7Q8R9S0T1V2W3"},
      {"a.b/c", "a%2Eb%2Fc"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      {"a b+c~_-?&=%", "a%20b%2Bc~_-%3F%26%3D%25"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// The joiner treats the path as text that is already encoded. Leading slashes are stripped down to
// one, an empty path still leaves the slash, and "%2F" in a query stays as it is rather than
// turning into "%252F".
TEST(JoinUrl, PutsExactlyOneSlashBetweenBaseAndPath) {
  EXPECT_EQ(join_url("https://api.test", "///v1/me/library"), "https://api.test/v1/me/library");
  EXPECT_EQ(join_url("https://api.test", "v1/auth/refresh"), "https://api.test/v1/auth/refresh");
  EXPECT_EQ(join_url("https://api.test", ""), "https://api.test/");
  EXPECT_EQ(join_url("https://api.test", "v1/x?vantle=a%2Fb"),
            "https://api.test/v1/x?vantle=a%2Fb");
}

// An accepted origin comes back without trailing slashes, which is the form the join_url cases
// take as their base. The flag widens the rule for plain http to loopback hosts alone; a public
// http host is refused even with it set.
TEST(CloudBase, AcceptsHttpsOriginsAndLoopbackHttpOnlyWithTestHooks) {
  struct Case {
    std::string origin;
    bool allow_loopback;
    std::optional<std::string> base;  // none: refused
  };
  const std::vector<Case> cases = {
      {"https://api.quorvel.example", false, "https://api.quorvel.example"},
      {"https://api.quorvel.example///", false, "https://api.quorvel.example"},
      {"https://api.quorvel.example:8443/", false, "https://api.quorvel.example:8443"},
      {"HTTPS://api.quorvel.example", false, "HTTPS://api.quorvel.example"},
      {"http://api.quorvel.example", true, std::nullopt},
      {"http://127.0.0.1:9000", false, std::nullopt},
      {"http://127.0.0.1:9000/", true, "http://127.0.0.1:9000"},
      {"http://127.5.6.7:1", true, "http://127.5.6.7:1"},
      {"http://[::1]:9000", true, "http://[::1]:9000"},
      {"http://localhost:9000", true, "http://localhost:9000"},
      {"http://10.0.0.1:9000", true, std::nullopt},
      {"http://128.0.0.1", true, std::nullopt},
      {"https://user@api.quorvel.example", false, std::nullopt},
      {"https://api.quorvel.example/v1", false, std::nullopt},
      {"https://api.quorvel.example?x=1", false, std::nullopt},
      {"https://api.quorvel.example#f", false, std::nullopt},
      {"ftp://api.quorvel.example", true, std::nullopt},
      {"https://", false, std::nullopt},
      {"api.quorvel.example", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto base = cloud_base_of(c.origin, c.allow_loopback);
    if (c.base) {
      // This has to be an ASSERT: the next line dereferences the result, which is only valid when
      // it holds a value. The streamed error() is evaluated only if the check fails, so it is not
      // called on a success.
      ASSERT_TRUE(base.has_value()) << c.origin << ": " << base.error();
      EXPECT_EQ(*base, *c.base);
    } else {
      EXPECT_FALSE(base.has_value()) << c.origin;
    }
  }
}

// Each error is rendered twice, as display text and as a core error with a code, and the two
// messages must agree. The code is coarser than the source: an API answer "not_found" with status
// 404 becomes "api_unreachable" and keeps just its own message.
TEST(CloudError, TextsAndCoreErrors) {
  struct Case {
    CloudError error;
    std::string code, message;
  };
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
    // The two optional fields stay empty in each case, including the API error that was built with
    // status 404, so a caller cannot read the status back from the core error.
    EXPECT_FALSE(core.vantleMessage.has_value());
    EXPECT_FALSE(core.httpStatus.has_value());
  }
}

// A body counts as an envelope when its error object has both a code and a message as strings.
// Otherwise the code becomes "error" and the message is made from the status and the raw body. In
// both cases the status is kept in the result.
TEST(ErrorEnvelope, ReadsTheEnvelopeOrFallsBackToTheStatusAndBody) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code, message;
  };
  // 300 two-byte characters make 600 bytes, which lets the 502 case tell a limit in characters
  // from a limit in bytes.
  const std::string e300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
    return s;
  }();
  // 200 characters of two bytes each are 400 bytes. A cut at 200 bytes would keep 100 characters
  // and fail the comparison.
  const std::string e200 = e300.substr(0, 400);
  // Unknown members beside the envelope are tolerated, but a missing message, a null code or a
  // repeated "error" key sends the whole body to the fallback. Fallback text is quoted without
  // trimming, so " padded \n" keeps its spaces and newline. A byte that is not valid UTF-8 is
  // replaced by U+FFFD, the bytes EF BF BD, which keeps the message valid text.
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
    // The pointer is dereferenced below, so a result of another kind must end the test here.
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status, c.status);
    EXPECT_EQ(api->code, c.code) << c.body;
    EXPECT_EQ(api->message, c.message) << c.body;
  }
}

// Two readings of the same transport error are checked together: whether the connection broke
// after it was made, and which text ends up in the "unreachable" error.
TEST(TransportFailure, OnlyBreaksAfterConnectAreStaleAndTimeOutsHaveTheirOwnText) {
  using net::HttpErrorKind;
  using net::HttpPhase;
  struct Case {
    net::HttpError error;
    bool stale;
    std::string text;
  };
  // The reuse flag defaults to false, so a case has to ask for a reused connection by name.
  auto make = [](HttpPhase phase, HttpErrorKind kind, std::string text, bool reused = false) {
    net::HttpError e;
    e.phase = phase;
    e.kind = kind;
    e.text = std::move(text);
    e.reused_connection = reused;
    return e;
  };
  // Phase and kind decide staleness together. A break while sending or reading is stale, yet an
  // oversized body is not, although it also happens in the read phase. The "partial message" case
  // has the reuse flag off and is still stale, so that flag alone does not decide. For a timeout
  // the library's text is replaced; the other texts pass through unchanged.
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
    EXPECT_EQ(transport_error(c.error), CloudError::unreachable(c.text));
  }
}

// One rule covers the fixed names and the ones built from a prefix and 64 hex digits.
TEST(SecretNames, FollowTheNameRule) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  // Lengths from 1 to 128 are allowed, so 128 and 129 sit on the two sides of the limit. A dot is
  // fine inside a name but not at its start. The last case passes its length so that the NUL is
  // really part of the name; without it the input would be just "a", a valid name.
  const std::vector<Case> cases = {
      {"session", true},
      {"session-access", true},
      {"vantle-token." + hex64, true},
      {std::string(128, 'x'), true},
      {"a.b_c-D9", true},
      {std::string(129, 'x'), false},
      {"", false},
      {".hidden", false},
      {"a/b", false},
      {"a:b", false},
      {"a b", false},
      {"\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::valid_entry_name(c.name), c.ok) << c.name;
  // "vantle-token." has 13 characters, and 13 + 64 = 77, well under the limit of 128.
  EXPECT_EQ(("vantle-token." + hex64).size(), 77u);
}

// Signed overflow is undefined behaviour in C++, so the subtraction must clamp to the limits of
// the 64-bit range instead of wrapping. A wrapped expiry would turn a long-expired time into one
// far in the future, or the reverse.
TEST(Saturation, ExpiryArithmeticNeverOverflows) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_sub(5, 3), 2);
  EXPECT_EQ(saturating_sub(min, 1), min);
  // min + 5 leaves room to subtract 5 at most, so taking away a present-day millisecond time
  // clamps to min.
  EXPECT_EQ(saturating_sub(min + 5, 1'700'000'000'000), min);
  EXPECT_EQ(saturating_sub(max, -1), max);
  // Negating min gives 2^63, one more than max can hold, so even zero minus min has to clamp.
  EXPECT_EQ(saturating_sub(0, min), max);
  // The bound tells milliseconds from seconds: a clock counting seconds would return a value about
  // a thousand times smaller and fail.
  EXPECT_GT(unix_now_ms(), 1'600'000'000'000);
}

// The records are compared as exact text, so both the key order and the absence of spaces are
// fixed here. Reading the text back must then give an equal record. A negative expiry is written
// and read like any other number.
TEST(SessionRecords, AreWrittenCompactInTheirKeyOrder) {
  EXPECT_EQ(session_json({"r1", 5, "s1", "u1"}),
            R"({"refreshToken":"r1","refreshTokenExpiresAt":5,"sessionId":"s1","userId":"u1"})");
  EXPECT_EQ(access_token_json({"a1", -7}), R"({"accessToken":"a1","accessTokenExpiresAt":-7})");
  auto session = parse_stored_session(session_json({"r1", 5, "s1", "u1"}));
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, (StoredSession{"r1", 5, "s1", "u1"}));
  auto access = parse_access_token(access_token_json({"a1", -7}));
  ASSERT_TRUE(access);
  EXPECT_EQ(*access, (AccessToken{"a1", -7}));
}

// A TokenPair with one member replaced (or removed, with a null replacement text).
std::string pair_with(const std::string& key, std::optional<std::string> value) {
  // The values are raw JSON text, not C++ strings, which is why the textual ones carry their own
  // quotes. That lets a case put in null, a number or an object without further escaping.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"accessToken", R"("acc")"},  {"accessTokenExpiresAt", "1700000000000"},
      {"refreshToken", R"("ref")"}, {"refreshTokenExpiresAt", "1800000000000"},
      {"sessionId", R"("sess")"},   {"user", R"({"id":"user-1"})"},
  };
  std::string out = "{";
  bool replaced = false;
  for (const auto& [k, v] : members) {
    // This is set before the skip below, so that the append after the loop can tell a key that was
    // found from one that is new.
    if (k == key) replaced = true;
    if (k == key && !value) continue;
    // The comma depends on what has been written so far, not on the position in the table, because
    // the first member may be the one left out.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + (k == key ? *value : v);
  }
  // A key that is not in the table is added at the end, which is how the "extra" case gets its
  // unknown member.
  if (!replaced && value) out += ",\"" + key + "\":" + *value;
  return out + "}";
}

TEST(TokenPairDecoding, StrictTable) {
  // The empty key matches no member and there is no value to append, so this is the complete,
  // unmodified pair.
  auto ok = parse_token_pair(pair_with("", std::nullopt));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (TokenPair{"acc", 1700000000000, "ref", 1800000000000, "sess", {"user-1"}}));

  struct Case {
    std::string text;
    std::string error_part;  // empty: decodes
  };
  // Expiry times must be written as integers: 1700000000000.0 is refused although its value is
  // whole. 9223372036854775807 is the largest signed 64-bit value and decodes; one more does not.
  // Unknown members are ignored. The object with two access tokens also lacks the other fields,
  // yet the duplicate is what gets reported, so that check comes before the one for missing
  // fields.
  const std::vector<Case> cases = {
      {pair_with("sessionId", std::nullopt), "missing field `sessionId`"},
      {pair_with("user", "{}"), "missing field `id`"},
      {pair_with("user", "null"), "user"},
      {pair_with("accessToken", "null"), "accessToken"},
      {pair_with("accessToken", "5"), "accessToken"},
      {pair_with("accessTokenExpiresAt", "1.5e12"), "accessTokenExpiresAt"},
      {pair_with("accessTokenExpiresAt", "1700000000000.0"), "accessTokenExpiresAt"},
      {pair_with("accessTokenExpiresAt", "9223372036854775808"), "accessTokenExpiresAt"},
      {pair_with("accessTokenExpiresAt", R"("1700000000000")"), "accessTokenExpiresAt"},
      {pair_with("accessTokenExpiresAt", "-5"), ""},
      {pair_with("accessTokenExpiresAt", "9223372036854775807"), ""},
      {pair_with("extra", R"({"ignored":[1,2]})"), ""},
      {R"({"accessToken":"a","accessToken":"b"})", "duplicate field `accessToken`"},
      {pair_with("", std::nullopt) + " x", "trailing"},
      {pair_with("", std::nullopt) + " {}", "trailing"},
      {"null", "null"},
      {"[]", "array"},
      {"", "end of JSON"},
  };
  for (const auto& c : cases) {
    auto pair = parse_token_pair(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(pair) << c.text << ": " << pair.error();
    } else {
      // error() may be read only on a failure, so an unexpected success stops the test before the
      // next line.
      ASSERT_FALSE(pair) << c.text;
      EXPECT_THAT(pair.error(), HasSubstr(c.error_part)) << c.text;
    }
  }
}

// Decoding errors may end up in messages or logs, while the text being decoded holds tokens. An
// error may therefore name a field or a position but must not repeat input.
TEST(TokenPairDecoding, NoFailureQuotesTheAnswer) {
  // Each answer breaks in its own way: a missing comma, a bare word as a value, text after the
  // object, an unterminated string and a number out of range. All of them contain "SECRET", so one
  // substring search covers both the token and the other planted words.
  const std::vector<std::string> answers = {
      R"({"accessToken":"SECRET-TOKEN-1" "refreshToken":"x"})",
      R"({"accessToken":"SECRET-TOKEN-1","accessTokenExpiresAt":SECRET})",
      R"({"refreshToken":"SECRET-TOKEN-1"} trailing-SECRET)",
      "\"SECRET-TOKEN-1",
      R"({"accessToken":"SECRET-TOKEN-1","accessTokenExpiresAt":99999999999999999999999})",
  };
  for (const auto& text : answers) {
    auto pair = parse_token_pair(text);
    ASSERT_FALSE(pair) << text;
    EXPECT_THAT(pair.error(), Not(HasSubstr("SECRET"))) << pair.error();
  }
}

// --- library ---------------------------------------------------------------------------------

constexpr std::string_view kBuild =
    R"({"id":"b1","versionName":"1.0","versionCode":5,"sha256":"ab","size":10})";

// Extra members go after the three required ones. Passing an "id" here therefore makes a duplicate
// instead of replacing the first.
std::string app_json(const std::string& extra_members) {
  std::string app = R"({"id":"app-1","platform":"android","packageName":"com.example.game")";
  // Without this check an empty argument would leave a trailing comma, and the case for the
  // minimal app would fail as bad JSON.
  if (!extra_members.empty()) app += "," + extra_members;
  return app + "}";
}

std::string library_with_app(const std::string& app) {
  return R"({"teams":[{"apps":[)" + app + "]}]}";
}

// One document exercises the optional parts both filled in and null or absent. The unknown
// "realtime" member must not disturb the decoding.
TEST(LibraryDecoding, FullRecordWithDefaultsAndNulls) {
  const std::string text = std::string(R"({"realtime":{"key":"k"},"teams":[{"apps":[{
      "id":"app-1","name":"Game","slug":"game","platform":"web","packageName":"com.example.game",
      "vantle":{"channelSlug":null,"headBuildId":"b1","status":{"status":"installed"}},
      "channels":[{"name":"Stable","slug":"stable","isDefault":true,"latestBuild":)") +
                           std::string(kBuild) + R"(,
        "modelBuilds":[{"id":"b2","versionName":"1.1","versionCode":-1,"sha256":"cd","size":0,
                        "signingCertSha256":"ef","pieceModel":null}]},
        {"slug":"beta","latestBuild":null,"modelBuilds":null}]}]},{}]})";
  auto library = decode_library(text);
  ASSERT_TRUE(library) << library.error();
  ASSERT_EQ(library->teams.size(), 2u);
  // The second team is an empty object, so a missing "apps" reads as an empty list.
  EXPECT_TRUE(library->teams[1].apps.empty());
  const LibraryApp& app = library->teams[0].apps.at(0);
  EXPECT_EQ(app.name, "Game");
  EXPECT_EQ(app.platform, "web");
  ASSERT_TRUE(app.vantle);
  EXPECT_EQ(app.vantle->channelSlug, std::nullopt);
  EXPECT_EQ(app.vantle->headBuildId, "b1");
  EXPECT_EQ(app.vantle->status.status, "installed");
  ASSERT_EQ(app.channels.size(), 2u);
  EXPECT_TRUE(app.channels[0].isDefault);
  // Neither the signing certificate nor the piece model is present in this build, and both read as
  // no value. The second build below gives one and sets the other to null, with the same result
  // for the null.
  EXPECT_EQ(app.channels[0].latestBuild,
            (LibraryBuild{"b1", "1.0", 5, "ab", 10, std::nullopt, std::nullopt}));
  ASSERT_TRUE(app.channels[0].modelBuilds);
  EXPECT_EQ(app.channels[0].modelBuilds->at(0),
            (LibraryBuild{"b2", "1.1", -1, "cd", 0, "ef", std::nullopt}));
  // The beta channel leaves out its name and default flag and gets "" and false, while its
  // explicit nulls for the builds become empty optionals.
  EXPECT_EQ(app.channels[1].name, "");
  EXPECT_FALSE(app.channels[1].isDefault);
  EXPECT_FALSE(app.channels[1].latestBuild);
  EXPECT_FALSE(app.channels[1].modelBuilds);
}

// The table separates three states of a field: absent, null and wrongly typed. "name" and
// "channels" may be absent but not null, whereas "vantle" may be null.
TEST(LibraryDecoding, StrictTable) {
  struct Case {
    std::string text;
    std::string error_part;  // empty: decodes
  };
  // The fraction is zero, so this shows that the spelling 5.0 is refused and not just values that
  // are not whole.
  const std::string build_code_fraction =
      R"({"slug":"s","latestBuild":{"id":"b","versionName":"1","versionCode":5.0,"sha256":"x","size":1}})";
  // The size is 2^64 - 1, which fits an unsigned 64-bit number but is refused, so the accepted
  // range ends below it.
  const std::string build_size_huge =
      R"({"slug":"s","latestBuild":{"id":"b","versionName":"1","versionCode":5,"sha256":"x","size":18446744073709551615}})";
  const std::string build_no_sha =
      R"({"slug":"s","latestBuild":{"id":"b","versionName":"1","versionCode":5,"size":1}})";
  // The expected texts are fragments of the error, chosen to name the field or the kind of
  // failure. Repeating a key is an error even when the key is unknown and would otherwise be
  // ignored, as "ignored" shows.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"teams":[{}],"other":1})", ""},
      {R"({"teams":null})", "invalid type: null"},
      {R"({"teams":{}})", "invalid type"},
      {library_with_app(R"({"platform":"web","packageName":"p"})"), "missing field `id`"},
      {library_with_app(R"({"id":"a","packageName":"p"})"), "missing field `platform`"},
      {library_with_app(R"({"id":"a","platform":"web"})"), "missing field `packageName`"},
      {library_with_app(app_json("")), ""},
      {library_with_app(app_json(R"("name":null)")), "name"},
      {library_with_app(app_json(R"("vantle":null)")), ""},
      {library_with_app(app_json(R"("vantle":{"channelSlug":"s"})")), "missing field `status`"},
      {library_with_app(app_json(R"("vantle":{"status":{}})")), "missing field `status`"},
      {library_with_app(app_json(R"("vantle":{"status":"installed"})")), "invalid type"},
      {library_with_app(app_json(R"("channels":null)")), "invalid type: null"},
      {library_with_app(app_json(R"("channels":[{"name":"n"}])")), "missing field `slug`"},
      {library_with_app(app_json(R"("channels":[{"slug":"s","isDefault":null}])")), "isDefault"},
      {library_with_app(app_json(R"("channels":[{"slug":"s","modelBuilds":[]}])")), ""},
      {library_with_app(app_json(R"("channels":[)" + build_code_fraction + "]")), "versionCode"},
      {library_with_app(app_json(R"("channels":[)" + build_size_huge + "]")), "size"},
      {library_with_app(app_json(R"("channels":[)" + build_no_sha + "]")),
       "missing field `sha256`"},
      {library_with_app(app_json(R"("id":"again")")), "duplicate field `id`"},
      {library_with_app(app_json(R"("ignored":1,"ignored":2)")), "duplicate field `ignored`"},
      {"null", "invalid type: null"},
      {"{} {}", "trailing"},
  };
  for (const auto& c : cases) {
    auto library = decode_library(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(library) << c.text << ": " << library.error();
    } else {
      ASSERT_FALSE(library) << c.text;
      EXPECT_THAT(library.error(), HasSubstr(c.error_part)) << c.text;
    }
  }
}

TEST(LibraryDecoding, SingleBuild) {
  auto build = decode_library_build(kBuild);
  ASSERT_TRUE(build) << build.error();
  EXPECT_EQ(build->versionCode, 5);
  // An id alone is not a build; the remaining required fields have no defaults.
  EXPECT_FALSE(decode_library_build(R"({"id":"b"})"));
}

// The same app can be listed under two teams. The index keeps the order of first appearance, so A,
// B, A, C becomes A, B, C, and the lookup must return the same first copy, the one named "first".
TEST(LibraryLookups, FirstCopyOfEachGameWins) {
  auto library = decode_library(R"({"teams":[
      {"apps":[{"id":"A","name":"first","platform":"web","packageName":"p1"},
               {"id":"B","platform":"web","packageName":"p2"}]},
      {"apps":[{"id":"A","name":"second","platform":"web","packageName":"p1"},
               {"id":"C","platform":"web","packageName":"p3"}]}]})");
  ASSERT_TRUE(library) << library.error();
  auto index = index_library_apps(*library);
  std::vector<std::string> ids;
  for (const auto* app : index) ids.push_back(app->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_NE(find_library_app(*library, "A"), nullptr);
  EXPECT_EQ(find_library_app(*library, "A")->name, "first");
  // Ids are compared exactly, so a different letter case finds nothing.
  EXPECT_EQ(find_library_app(*library, "a"), nullptr);
  EXPECT_EQ(find_library_app(*library, "D"), nullptr);
  EXPECT_TRUE(index_library_apps(Library{}).empty());
}

// The path has no leading slash, which suits the joiner that adds one. The argument is encoded as
// a query value: "v/1 2" becomes "v%2F1%202", so its slash cannot be taken for a path separator.
TEST(LibraryPath, WithAndWithoutAVantle) {
  EXPECT_EQ(library_path(), "v1/me/library");
  EXPECT_EQ(library_path("v/1 2"), "v1/me/library?vantle=v%2F1%202");
}

}  // namespace
}  // namespace quorvel::cloud
