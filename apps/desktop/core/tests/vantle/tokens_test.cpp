/*
 * Checks the parts of token handling that need no network: the name a token is kept under, and the
 * tokens and addresses read from the companion tool's folder. Each folder test fills a fresh
 * temporary folder with config.json, tokens.json or files under vantle-tokens, then calls the
 * readers on it. Input that is missing, malformed or of the wrong kind must add nothing and must
 * not fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::vantle {
namespace {

namespace fs = std::filesystem;

using TempFolder = testing::TempDir;

VantleAddress addr(std::string_view text) {
  return *parse_vantle_address(text);
}

TEST(TokenEntry, NamesOnlyLowerCaseHexFingerprints) {
  EXPECT_EQ(*vantle_token_entry(std::string(64, 'f')), "vantle-token." + std::string(64, 'f'));
  // The value of 63 letters plus "g" has the right length, so it is refused for its last character
  // alone.
  for (const std::string& bad : {std::string(64, 'F'), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", std::string()}) {
    auto entry = vantle_token_entry(bad);
    ASSERT_FALSE(entry) << bad;
    EXPECT_TRUE(entry.error().is_invalid_name());
  }
  auto core = store_error_to_core(core::StoreError::invalid_name());
  EXPECT_EQ(core.code, "error");
  EXPECT_EQ(core.message, "That is not a name a secret can be kept under.");
  EXPECT_FALSE(core.vantleMessage);
  EXPECT_FALSE(core.httpStatus);
}

TEST(ToolFolder, CandidateTokensAreTrimmedAndUnique) {
  TempFolder dir;
  dir.write("vantle-tokens/192_168_0_189_8843", "  tok-1\n");
  dir.write("tokens.json", R"({"192.168.0.189:8843":" tok-1 ","192.168.0.7:8843":"tok-7"})");
  // Both sources hold tok-1 with different blanks around it. Trimming has to come before the
  // comparison, or the token would be listed twice.
  EXPECT_EQ(import_tool_tokens(dir.path(), addr("192.168.0.189")),
            (std::vector<std::string>{"tok-1"}));
  EXPECT_EQ(import_tool_tokens(dir.path(), addr("192.168.0.7")),
            (std::vector<std::string>{"tok-7"}));
  EXPECT_TRUE(import_tool_tokens(dir.path(), addr("192.168.0.8")).empty());
  EXPECT_TRUE(import_tool_tokens(std::nullopt, addr("192.168.0.189")).empty());

  // Blank and absent tokens are dropped, " a " is stored as "a", and the second "a" is then a
  // duplicate.
  std::vector<std::string> list;
  push_unique_token(list, "  ");
  push_unique_token(list, std::nullopt);
  push_unique_token(list, " a ");
  push_unique_token(list, "a");
  push_unique_token(list, "b");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST(ToolFolder, CandidateAddressesInOrderWithoutDuplicates) {
  TempFolder dir;
  dir.write("config.json", R"({"defaultVantle":"192.168.0.189"})");
  dir.write("tokens.json", R"({"192.168.0.9:8843":"t","192.168.0.189:8843":"t","10.0.0.1:1":"t",
                               "not an address":"t"})");
  dir.write("vantle-tokens/10_0_0_7_8843", "t");
  dir.write("vantle-tokens/10_0_0_2_8843", "t");
  dir.write("vantle-tokens/__1_8843", "t");  // an IPv6 address does not split in five
  fs::create_directories(dir.path() / "vantle-tokens" / "10_0_0_8_8843");  // a folder
  std::vector<VantleAddress> want{addr("192.168.0.189:8843"), addr("10.0.0.1:1"),
                                  addr("192.168.0.9:8843"), addr("10.0.0.2:8843"),
                                  addr("10.0.0.7:8843")};
  EXPECT_EQ(tool_candidate_addresses(dir.path()), want);
}

TEST(ToolFolder, MalformedFilesAddNothing) {
  TempFolder dir;
  // Both files are valid JSON of the wrong shape: a number where text is expected, and an array in
  // place of an object.
  dir.write("config.json", R"({"defaultVantle":5})");
  dir.write("tokens.json", R"(["192.168.0.189:8843"])");
  EXPECT_TRUE(tool_candidate_addresses(dir.path()).empty());
  EXPECT_TRUE(import_tool_tokens(dir.path(), addr("192.168.0.189")).empty());
  EXPECT_TRUE(tool_candidate_addresses(dir.path() / "missing").empty());
}

TEST(ToolFolder, OnlySmallRegularFilesAreRead) {
  TempFolder dir;
  // A token file over the cap is skipped.
  fs::create_directories(dir.path() / "vantle-tokens");
  // One byte over the cap, with content that is otherwise a plain token, so size is the only
  // reason to skip it.
  dir.write("vantle-tokens/192_168_0_189_8843", std::string(kMaxToolTokenFile + 1, 'x'));
  EXPECT_TRUE(import_tool_tokens(dir.path(), addr("192.168.0.189")).empty());
  // The folder has to go first, since mkfifo fails when its path already exists.
  fs::remove_all(dir.path() / "vantle-tokens");

  // A token file that is a FIFO is skipped, the JSON candidate still counts.
  ASSERT_EQ(::mkfifo((dir.path() / "vantle-tokens").c_str(), 0600), 0);
  dir.write("tokens.json", R"({"192.168.0.189:8843":"tok"})");
  EXPECT_EQ(import_tool_tokens(dir.path(), addr("192.168.0.189")),
            (std::vector<std::string>{"tok"}));
}

}  // namespace
}  // namespace quorvel::vantle
