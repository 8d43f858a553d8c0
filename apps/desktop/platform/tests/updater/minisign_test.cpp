// Minisign signatures made by Debian's minisign tool, checked by our verifier: both algorithms,
// keys that do not match, comments that were changed, and files cut short or malformed.
#include "updater/minisign.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_support.hpp"

namespace quorvel::platform::updater {
namespace {

using test::base64;
using test::MinisignKey;
using test::TempDir;

// Splits at LF only, so a CR stays at the end of its line. A final line break adds no empty line:
// "a\nb\n" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    // A last line without a line break runs to the end of the text; `at` then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Puts a line break after every line, the last one included, so a file that ends in one comes back
// unchanged from lines_of and join_lines.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The signature file with its second line's bytes changed by `edit`.
std::string edit_signature_line(const std::string& file,
                                const std::function<void(std::string&)>& edit) {
  auto lines = lines_of(file);
  // Decoded, this line holds two bytes of algorithm, eight of key id and, from byte 10 on, the
  // 64-byte signature. The edits in the tests rely on these offsets.
  auto bytes = decode_base64(lines.at(1));
  EXPECT_TRUE(bytes);
  edit(*bytes);
  lines[1] = base64(*bytes);
  return join_lines(lines);
}

// `index` counts from zero; at() throws if the file has no such line, so a case cannot quietly
// test an unchanged file.
std::string replace_line(const std::string& file, std::size_t index, std::string line) {
  auto lines = lines_of(file);
  lines.at(index) = std::move(line);
  return join_lines(lines);
}

// `n` must not exceed the number of lines, since resize would then add blank ones instead of
// cutting.
std::string first_lines(const std::string& file, std::size_t n) {
  auto lines = lines_of(file);
  lines.resize(n);
  return join_lines(lines);
}

// Keys and signatures are made once for the suite, because each of them takes a run of the
// external tool. GoogleTest creates a new object of this class for every test, so the shared data
// has to be static; the tests read it through a const reference.
class MinisignTest : public ::testing::Test {
 protected:
  struct Fixture {
    TempDir dir;
    MinisignKey ours;
    MinisignKey other;
    std::string package;
    std::string prehashed;        // "ED" by our key
    std::string legacy;           // "Ed" by our key
    std::string by_other;         // "ED" by the other key
    std::string other_comment;    // "ED" by our key, another trusted comment
    std::string legacy_by_other;  // "Ed" by the other key
  };

  static void SetUpTestSuite() {
    fixture_ = std::make_unique<Fixture>();
    Fixture& f = *fixture_;
    f.ours = test::make_minisign_key(f.dir.path(), "ours");
    f.other = test::make_minisign_key(f.dir.path(), "other");
    // The length is given because the text contains a NUL byte, at which a plain C string would
    // end: 1 byte for "\x7f" and 37 for the rest. The literal is split since the E of "ELF" is a
    // hex digit and would be read as part of the escape.
    f.package = std::string(
        "\x7f"
        "ELF a package\nwith\r\nlines and \0 bytes",
        38);
    // Makes the message far longer than one hash block, so hashing has to go through many of them.
    f.package += std::string(100000, 'p');
    const auto file = f.dir / "package";
    test::write_file(file, f.package);
    // Every signing of this file writes the same package.minisig; that is no problem because
    // minisign_sign returns the text before the next call overwrites it.
    f.prehashed = test::minisign_sign(f.ours, file);
    f.legacy = test::minisign_sign(f.ours, file, /*legacy=*/true);
    f.by_other = test::minisign_sign(f.other, file);
    f.legacy_by_other = test::minisign_sign(f.other, file, /*legacy=*/true);
    f.other_comment = test::minisign_sign(f.ours, file, false, "another comment");
  }
  // Destroys the TempDir in the fixture too, which deletes the keys and the package from disk.
  static void TearDownTestSuite() { fixture_.reset(); }

  static std::unique_ptr<Fixture> fixture_;
};

std::unique_ptr<MinisignTest::Fixture> MinisignTest::fixture_;

// Decodes the signature file (as the feed carries it, in base64) and verifies it with our key.
std::expected<void, std::string> check(const MinisignKey& key, const std::string& signature_file,
                                       std::string_view message) {
  // The prefix keeps a fault of the key apart from faults of the signature, so a case cannot match
  // its expected text by way of a bad key.
  auto public_key = decode_public_key(key.public_base64());
  if (!public_key) return std::unexpected("public key: " + public_key.error());
  auto signature = decode_signature(base64(signature_file));
  if (!signature) return std::unexpected(signature.error());
  return verify_signature(*public_key, *signature, message);
}

// Each case breaks one thing and expects the error of the step that should notice it. A foreign
// key id is reported before any cryptography; with our id copied into bytes 2 to 9, the same
// signature gets past that comparison and must fail against the package instead. Relabelling swaps
// "Ed" and "ED", which decides whether the signature covers the message itself or its BLAKE2b
// hash, so it fails in both directions.
TEST_F(MinisignTest, SignaturesOfTheToolVerifyOrFailForTheRightReason) {
  const Fixture& f = *fixture_;
  std::string tampered = f.package;
  // Flips a single bit in the middle and leaves the length alone, so only the content can give the
  // change away.
  tampered[tampered.size() / 2] ^= 0x01;
  auto our_id = decode_public_key(f.ours.public_base64())->key_id;

  struct Case {
    const char* name;
    std::string signature;
    std::string message;
    const char* error;  // a part of the error; null: it verifies
  };
  const std::vector<Case> cases = {
      {"prehashed", f.prehashed, f.package, nullptr},
      {"legacy", f.legacy, f.package, nullptr},
      {"a custom trusted comment", f.other_comment, f.package, nullptr},
      {"line breaks written as CR LF",
       [&] {
         std::string crlf;
         for (char c : f.prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       f.package, nullptr},
      {"another key", f.by_other, f.package, "not with the key"},
      {"another key, legacy", f.legacy_by_other, f.package, "not with the key"},
      {"another key claiming our key id",
       edit_signature_line(f.by_other,
                           [&](std::string& b) { std::copy(our_id.begin(), our_id.end(), &b[2]); }),
       f.package, "does not match the package"},
      {"a tampered package", f.prehashed, tampered, "does not match the package"},
      {"a tampered package, legacy", f.legacy, tampered, "does not match the package"},
      {"a legacy signature relabelled as prehashed",
       edit_signature_line(f.legacy, [](std::string& b) { b[1] = 'D'; }), f.package,
       "does not match the package"},
      {"a prehashed signature relabelled as legacy",
       edit_signature_line(f.prehashed, [](std::string& b) { b[1] = 'd'; }), f.package,
       "does not match the package"},
      {"a changed trusted comment",
       replace_line(f.prehashed, 2, "trusted comment: timestamp:0\tfile:other"), f.package,
       "trusted comment's signature does not verify"},
      {"the trusted comment of another signature",
       replace_line(f.prehashed, 2, lines_of(f.other_comment)[2]), f.package,
       "trusted comment's signature does not verify"},
      {"the global signature of another signature",
       replace_line(f.prehashed, 3, lines_of(f.other_comment)[3]), f.package,
       "trusted comment's signature does not verify"},
      {"a flipped bit in the signature",
       edit_signature_line(f.prehashed, [](std::string& b) { b[20] ^= 0x10; }), f.package,
       "does not match the package"},
      {"an unknown algorithm", edit_signature_line(f.prehashed, [](std::string& b) { b[0] = 'X'; }),
       f.package, "algorithm is not supported"},
      {"empty", "", f.package, "incomplete"},
      {"cut after the signature line", first_lines(f.prehashed, 2), f.package, "incomplete"},
      {"cut after the trusted comment", first_lines(f.prehashed, 3), f.package, "incomplete"},
      {"cut inside the signature line",
       replace_line(f.prehashed, 1, lines_of(f.prehashed)[1].substr(0, 40)), f.package,
       "not a minisign signature"},
      {"cut inside the global signature",
       replace_line(f.prehashed, 3, lines_of(f.prehashed)[3].substr(0, 44)), f.package,
       "not readable"},
      {"a signature line that is not base64", replace_line(f.prehashed, 1, "RW%%not*base64"),
       f.package, "not a minisign signature"},
      {"no untrusted comment", replace_line(f.prehashed, 0, "a comment"), f.package,
       "untrusted comment"},
      {"no trusted comment prefix",
       replace_line(f.prehashed, 2, lines_of(f.prehashed)[2].substr(17)), f.package,
       "no trusted comment"},
      {"the lines in another order",
       join_lines({lines_of(f.prehashed)[0], lines_of(f.prehashed)[2], lines_of(f.prehashed)[1],
                   lines_of(f.prehashed)[3]}),
       f.package, "not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto result = check(f.ours, c.signature, c.message);
    if (c.error == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name << ": verified";
      EXPECT_NE(result.error().find(c.error), std::string::npos)
          << c.name << ": " << result.error();
    }
  }
}

// Zero bytes have a hash and a signature too, so an empty message must not be taken for a missing
// one, in either algorithm.
TEST_F(MinisignTest, AnEmptyPackageIsSignedLikeAnyOther) {
  const Fixture& f = *fixture_;
  const auto file = f.dir / "empty";
  test::write_file(file, "");
  for (bool legacy : {false, true}) {
    auto result = check(f.ours, test::minisign_sign(f.ours, file, legacy), "");
    EXPECT_TRUE(result) << (legacy ? "legacy: " : "prehashed: ") << result.error();
  }
}

TEST_F(MinisignTest, PublicKeysAreReadAsTheToolWritesThem) {
  const Fixture& f = *fixture_;
  const std::string text = f.ours.public_text();
  // decode_public_key takes the whole two-line key file wrapped in base64, not just the key line.
  auto key = decode_public_key(base64(text));
  ASSERT_TRUE(key) << key.error();
  // The tool names the key id in the comment line.
  EXPECT_NE(text.find("minisign public key " + key_id_text(key->key_id)), std::string::npos)
      << text;

  const std::string key_line = lines_of(text).at(1);
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"only the comment", first_lines(text, 1), "incomplete"},
      {"no comment", key_line + "\n", "incomplete"},
      {"a comment without its prefix", replace_line(text, 0, "minisign public key"),
       "untrusted comment"},
      {"a cut key line", replace_line(text, 1, key_line.substr(0, 40)), "not a minisign key"},
      {"a signature in place of the key", replace_line(text, 1, lines_of(f.prehashed)[1]),
       "not a minisign key"},
      {"another algorithm",
       replace_line(text, 1,
                    [&] {
                      auto bytes = *decode_base64(key_line);
                      bytes[1] = 'D';
                      return base64(bytes);
                    }()),
       "not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto result = decode_public_key(base64(c.file));
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
  }
  // The settings carry the file in base64; the bare file text is not accepted there.
  EXPECT_FALSE(decode_public_key(text));
}

TEST(Base64, OnlyPaddedStandardBase64IsRead) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  // Several refused texts have a length divisible by four, so counting characters is not enough:
  // "Zg==Zg==" has padding in the middle, "Zm 9" a space, and "Zm-_" the two URL-safe characters
  // that stand in for "+" and "/".
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm 9", std::nullopt},
      {"Zm-_", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = decode_base64(c.text);
    // The first row holds an empty text, not nullopt, so empty input has to decode successfully to
    // zero bytes.
    if (c.bytes) {
      ASSERT_TRUE(result) << c.text;
      EXPECT_EQ(*result, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(result) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorvel::platform::updater
