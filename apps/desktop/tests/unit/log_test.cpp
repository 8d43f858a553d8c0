/*
 * Tests the log from a raw message to the file on disk. clean_log_message turns a message into one
 * line with secrets redacted and the length limited, and redact_query does the part for an
 * address's query. Log writes such lines into a folder and keeps one rotated file beside the
 * current one, while app_log passes lines on to whichever Log is registered. The file tests work
 * in temporary folders and read the files back.
 */
#include "log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

struct Redaction {
  std::string in;
  std::string out;
};

// Addresses are normalised as well as redacted: user info, fragment and default port go, and
// scheme and host become lower-case. A query value stays readable only under certain names, such
// as limit and sort. Several pairs mark a pattern's edge: "code=123456" is hidden but seven digits
// are not, "code 123456" needs "pair" before it, and the three dotted runs need sixteen characters
// each, so a middle run of fifteen leaves the text alone.
TEST(LogClean, RedactionExamples) {
  // The cookie rule stops at the line break, which is then shown as a blank; this is why "next
  // line" survives in the second case.
  const Redaction cases[] = {
      // Rule 1 takes the rest of the line, so rule 2 finds nothing left.
      {"Authorization: Bearer abc", "Authorization: <redacted>"},
      {"sent COOKIE = a=b; c=d\nnext line", "sent COOKIE: <redacted> next line"},
      {"x-amz-security-token=abc", "x-amz-security-token: <redacted>"},
      {"got bearer abc.DEF~+/=", "got Bearer <redacted>"},
      {R"({"refreshToken":"r1","x":1})", R"({"refreshToken":"<redacted>","x":1})"},
      {R"({"REFRESHTOKEN" : "r1"})", R"({"REFRESHTOKEN":"<redacted>"})"},
      {R"({"password":"","user_code":"AB"})",
       R"({"password":"<redacted>","user_code":"<redacted>"})"},
      {"GET https://api.example.com/v1/x?limit=5&code=123456",
       "GET https://api.example.com/v1/x?limit=5&code=<redacted>"},
      {"https://api.example.com:443/a?Limit=5#frag", "https://api.example.com/a?Limit=5"},
      {"https://u:p@h.example:8443/a", "https://h.example:8443/a"},
      {"HTTPS://H.Example", "https://h.example/"},
      {"https://h.example/?&&", "https://h.example/"},
      {"wss://h.example/socket?token=abc&vantle=v1",
       "wss://h.example/socket?token=<redacted>&vantle=v1"},
      {"ws://h.example:80/x", "ws://h.example/x"},
      {"https://h.example/?sort=a+b%20c&q=secret", "https://h.example/?sort=a b c&q=<redacted>"},
      {"see (https://h.example/a?code=1) now", "see (https://h.example/a?code=<redacted>) now"},
      {"http://[::1]:80/", "<unreadable-address>]:80/"},
      {"https://h.example:99999/", "<unreadable-address>"},
      {"https://h.example/a b", "https://h.example/a b"},
      {"https://h.example/ü?limit=ü", "https://h.example/%C3%BC?limit=ü"},
      {"jwt aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc end", "jwt <redacted> end"},
      {"jwt aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbb.cccccccccccccccc",
       "jwt aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbb.cccccccccccccccc"},
      {"enter ABCD-EFGH now", "enter <redacted> now"},
      {"enter abcd-efgh now", "enter abcd-efgh now"},
      {"pairing code 123456", "pairing code <redacted>"},
      {"pair code: 123456", "pair code: <redacted>"},
      {"Pair the new code 123456", "Pair the new code <redacted>"},
      {"code=123456", "code=<redacted>"},
      {"code=1234567", "code=1234567"},
      {"code 123456", "code 123456"},
      {"update-check 0123456789abcdef0123456789ABCDEF", "update-check <redacted>"},
      {"update-check 0123456789abcdef", "update-check 0123456789abcdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_log_message(c.in), c.out) << c.in;
}

TEST(LogClean, ControlCharactersAndTrim) {
  // The literal is split because a hex escape takes in all hex digits that follow: "\x7fd" would
  // be read as a single escape. U+0085 and U+009F are two bytes each in UTF-8 but become one
  // blank.
  EXPECT_EQ(clean_log_message("a\tb\nc\x7f"
                              "d\xC2\x85"
                              "e\xC2\x9F"
                              "f"),
            "a b c d e f");
  EXPECT_EQ(clean_log_message("  \r\n hi \t"), "hi");
  EXPECT_EQ(clean_log_message("\xC2\xA0wide\xE3\x80\x80"), "wide");  // Unicode blanks trimmed
  EXPECT_EQ(clean_log_message(""), "");
}

TEST(LogClean, InvalidUtf8IsReplacedBeforeRedaction) {
  EXPECT_EQ(clean_log_message("abc\xFF"
                              "def"),
            "abc\xEF\xBF\xBD"
            "def");
  EXPECT_EQ(clean_log_message("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one mark
  // After 0xED, UTF-8 allows only 0x80 to 0x9F as the second byte. The sequence therefore breaks
  // at 0xA0, and each of the three bytes gets its own mark.
  EXPECT_EQ(clean_log_message("\xED\xA0\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(clean_log_message("\xF5\x80\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // never a lead byte: one mark each
  // A broken byte must not let a secret through the patterns.
  EXPECT_EQ(clean_log_message("\xFF"
                              "Authorization: Bearer t0k3n"),
            "\xEF\xBF\xBD"
            "Authorization: <redacted>");
  // 0xC3 announces a two-byte character, but "c" cannot be its second byte. Only 0xC3 may be
  // replaced: if the "c" were swallowed too, the text would read "ode=123456" and the digits would
  // get past the pattern.
  EXPECT_EQ(clean_log_message("\xC3"
                              "code=123456"),
            "\xEF\xBF\xBD"
            "code=<redacted>");
}

// Both the limit and the number in the suffix count characters. The 2001 accented letters take
// 4002 bytes, yet only one is cut off and the suffix says +1.
TEST(LogClean, CutAtTwoThousandCharacters) {
  EXPECT_EQ(clean_log_message(std::string(2000, 'x')), std::string(2000, 'x'));
  EXPECT_EQ(clean_log_message(std::string(2500, 'x')), std::string(2000, 'x') + "…(+500 more)");
  std::string accents;
  for (int i = 0; i < 2001; ++i) accents += "é";
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "é";
  EXPECT_EQ(clean_log_message(accents), kept + "…(+1 more)");
}

// Messages come from peers and can be long; every pattern must stay linear in the message (one
// that is not runs for minutes on these, where the test's time-out stops it).
TEST(LogClean, PatternsStayLinearOnLongMessages) {
  // Repeats the unit until the text has at least 2^20 bytes, then adds the tail. Units such as
  // "cookie " or "pair a " look like the start of a pattern again and again, so a pattern that
  // rescans the rest from each of them would take quadratic time.
  auto repeat = [](std::string_view unit, std::string_view tail) {
    std::string text;
    while (text.size() < (std::size_t{1} << 20)) text += unit;
    return text += tail;
  };
  const std::pair<std::string, std::string> cases[] = {
      {repeat("a-", "."), "a-a-a-a-"},
      {repeat("a-", " aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc"), "a-a-a-a-"},
      {repeat("aaaaaaaaaaaaaaaa.", "x"), "<redacted>"},
      {repeat("cookie ", "x"), "cookie cookie "},
      {repeat("pair a ", "x"), "pair a pair a "},
      {repeat("code  ", ":"), "code  code  "},
      {repeat("\"token\" ", "x"), "\"token\" \"token\" "},
      {repeat("update-check ", "x"), "update-check update-check "},
  };
  // Only the start and the end are compared. The cleaned text is still far above the length limit,
  // so it has to end with the count of characters cut off.
  for (const auto& [in, start] : cases) {
    const std::string out = clean_log_message(in);
    EXPECT_TRUE(out.starts_with(start)) << out.substr(0, 40);
    EXPECT_TRUE(out.ends_with(" more)")) << out.substr(0, 40);
  }
  // Where the three runs start and end did not move.
  const Redaction runs[] = {
      {"x -aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc-- y", "x -<redacted>-- y"},
      {"a-aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc", "<redacted>"},
      {"aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.ccccccccccccccc.dddddddddddddddd.eeeeeeeeeeeeeeee."
       "ffffffffffffffff",
       "aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.ccccccccccccccc.<redacted>"},
  };
  // In the third case the fifteen c's spoil each group of three runs that includes them, so the
  // match begins at the d's and the text before them stays. A hyphen right after a blank stays
  // outside the match, but in "a-aaaa" it belongs to the run.
  for (const auto& c : runs) EXPECT_EQ(clean_log_message(c.in), c.out) << c.in;
}

// Query text is written decoded; whatever the line then shows passes the secret patterns, and a
// control character cannot hide a secret from them, since the line shows it as a blank, nor cut
// an address short of its query.
TEST(LogClean, DecodedAndBlankedTextPassesThePatterns) {
  // A decoded value is checked as it will be shown: "Bearer%0Aabc123" becomes "Bearer abc123" and
  // loses its token, while "&limit=5" after it stays. A whole address carried as a value is
  // replaced completely. Raw control characters inside an address are percent-encoded, \x01 as
  // %01, whereas elsewhere they turn into blanks.
  const Redaction cases[] = {
      {"GET https://h.example/?sort=Bearer%20abc123",
       "GET https://h.example/?sort=Bearer <redacted>"},
      {"https://h.example/?sort=Bearer%0Aabc123&limit=5",
       "https://h.example/?sort=Bearer <redacted>&limit=5"},
      {"https://h.example/?Bearer%20abc123=1", "https://h.example/?Bearer <redacted><redacted>"},
      {"https://h.example/?sort=authorization%3A%20t0k3n&limit=5 end",
       "https://h.example/?sort=authorization: <redacted>"},
      {"https://h.example/?sort=%22password%22%3A%22pw%22",
       R"(https://h.example/?sort="password":"<redacted>")"},
      {"https://h.example/?sort=https%3A%2F%2Fx.example%2F%3Fcode%3Ds3cret&limit=5",
       "https://h.example/?sort=<redacted>&limit=5"},
      {"https://h.example/?https%3A%2F%2Fx.example%2F%3Fcode%3Ds3cret=1",
       "https://h.example/?<redacted>=<redacted>"},
      {"got Bearer\x01"
       "abc123 and cookie\x02: c=1",
       "got Bearer <redacted> and cookie: <redacted>"},
      {"Authorization: t0k3n\nnext line", "Authorization: <redacted> next line"},
      // A raw control inside an address does not end it before its query.
      {"got https://h.example/x\x01?token=s3cret", "got https://h.example/x%01?token=<redacted>"},
      {"wss://h.example/\x7f?limit=5&code=123456\x1b",
       "wss://h.example/%7F?limit=5&code=<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_log_message(c.in), c.out) << c.in;
}

// A part without "=" is taken as a name and still gets a redacted value, and empty parts vanish.
// Only the first "=" separates, so "limit=a=b" keeps "a=b". In "x%2By+z" the raw plus becomes a
// blank and the encoded one a plus, so plus signs must be replaced before the percent codes are
// decoded. A malformed code such as %zz stays as written.
TEST(LogQuery, RedactQuery) {
  const Redaction cases[] = {
      {"limit=5&code=1", "limit=5&code=<redacted>"},
      {"a", "a=<redacted>"},
      {"&&", ""},
      {"Sort=x%2By+z", "Sort=x+y z"},
      {"CHANNEL=beta&active=1&vantle=v", "CHANNEL=beta&active=1&vantle=v"},
      {"limit=a=b", "limit=a=b"},
      {"%ff=1", "\xEF\xBF\xBD=<redacted>"},
      {"limit=%zz", "limit=%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_query(c.in), c.out) << c.in;
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode keeps the bytes as they are on disk. A missing file reads as an empty string.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
};

// Log has to create both missing folder levels itself. The line break in the second message must
// become a blank, since one write makes one line.
TEST_F(LogFiles, LineFormatAndFolderCreation) {
  Log log(root_ / "data" / "logs");
  log.write("app", "Quorvel 0.1.31 started on linux");
  log.write("link", "token line\nwith break");
  std::string text = read(root_ / "data" / "logs" / "quorvel.log");
  // The raw string contains real line breaks, and regex_match needs the whole file to match, so an
  // extra line or a missing final break fails the test.
  std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} app: Quorvel 0\.1\.31 started on linux
\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} link: token line with break
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// The size is checked before a line is written. The file starts one byte short of 1,048,576, so
// the first line is still appended and takes it over the limit. The second write then moves it to
// quorvel.1.log, replacing "older", and starts a new file.
TEST_F(LogFiles, RotatesOnceAboveTheLimit) {
  fs::path dir = root_ / "logs";
  fs::create_directories(dir);
  {
    // The inner block closes the stream, so all the bytes are in the file before Log looks at its
    // size.
    std::ofstream big(dir / "quorvel.log", std::ios::binary);
    big << std::string(1048575, 'a');
  }
  {
    std::ofstream old(dir / "quorvel.1.log", std::ios::binary);
    old << "older";
  }
  Log log(dir);
  log.write("app", "at the limit");  // 1,048,575 bytes is not above it
  EXPECT_EQ(read(dir / "quorvel.1.log"), "older");
  auto grown = fs::file_size(dir / "quorvel.log");
  EXPECT_GT(grown, 1048575u);

  log.write("app", "after the limit");
  // The same size as before the move shows that the second line did not go into the old file.
  EXPECT_EQ(fs::file_size(dir / "quorvel.1.log"), grown);
  std::string fresh = read(dir / "quorvel.log");
  EXPECT_THAT(fresh, ::testing::EndsWith(" app: after the limit\n"));
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

// One byte more than in the test above is enough to rotate, and it happens on the first write of a
// new Log, so the size of a file left from earlier counts too.
TEST_F(LogFiles, RotatesAFileOfExactlyOneMebibyte) {
  fs::path dir = root_ / "logs";
  fs::create_directories(dir);
  {
    std::ofstream big(dir / "quorvel.log", std::ios::binary);
    big << std::string(1048576, 'a');
  }
  Log log(dir);
  log.write("app", "next");
  EXPECT_EQ(fs::file_size(dir / "quorvel.1.log"), 1048576u);
  EXPECT_THAT(read(dir / "quorvel.log"), ::testing::EndsWith(" app: next\n"));
}

TEST_F(LogFiles, UnwritableFolderLosesTheLineAndRetriesLater) {
  // A regular file in place of the parent folder makes creating "logs" fail whatever rights the
  // user running the test has; a read-only folder would not stop root.
  fs::path blocker = root_ / "blocker";
  { std::ofstream(blocker) << "a file where the folder should be"; }
  Log log(blocker / "logs");
  log.write("app", "lost");  // must neither throw nor crash
  EXPECT_FALSE(fs::exists(blocker / "logs"));

  fs::remove(blocker);
  // The same Log object has to try the folder again on a later write, without being built anew.
  log.write("app", "kept");
  EXPECT_THAT(read(blocker / "logs" / "quorvel.log"), ::testing::EndsWith(" app: kept\n"));
}

// On Linux a removed file that is still open can be written to, but no path leads to it any more.
// Log therefore has to notice that the path is gone and create folder and file again, and the new
// file holds only the second line.
TEST_F(LogFiles, ALogRemovedWhileOpenStartsAgain) {
  fs::path dir = root_ / "logs";
  Log log(dir);
  log.write("app", "first");
  fs::remove_all(dir);
  log.write("app", "the log was opened from the menu");
  EXPECT_TRUE(std::regex_match(read(dir / "quorvel.log"),
                               std::regex(R"(\S+ \S+ app: the log was opened from the menu\n)")));
}

// The 1,600 lines of roughly 150 bytes stay well below the rotation limit, so all of them are in
// one file to be counted. Much larger constants would move lines to quorvel.1.log, and the single
// \d in the pattern allows at most ten threads.
TEST_F(LogFiles, LinesFromManyThreadsNeverInterleave) {
  Log log(root_);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i)
        log.write("agent", fmt::format("thread {} line {} {}", t, i, std::string(100, 'z')));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream text(read(root_ / "quorvel.log"));
  std::regex line(R"(\S+ \S+ agent: thread \d line \d+ z{100})");
  int count = 0;
  for (std::string l; std::getline(text, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogFiles, AppLogWritesOnlyOnceRegistered) {
  app_log("app", "nobody hears this");
  auto log = std::make_shared<Log>(root_);
  register_app_log(log);
  app_log("session", "hello");
  // The registration outlives a test, so it is cleared here; otherwise later app_log calls in this
  // process would still reach this Log.
  register_app_log(nullptr);
  app_log("app", "nor this");
  EXPECT_TRUE(
      std::regex_match(read(root_ / "quorvel.log"), std::regex(R"(\S+ \S+ session: hello\n)")));
}

}  // namespace
}  // namespace quorvel::app
