// Runs quorvel-gen on small fixtures: what it refuses, and the digests it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "csp_token.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::app::test::sha256_token;

// A missing file reads as empty, so searches in it find nothing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test a folder of its own with the real permissions and capabilities. The fallback
// folder is left out: each test writes the pages it needs before calling run().
class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-gen-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    const fs::path config = fs::path(QUORVEL_DESKTOP_SOURCE_DIR) / "config";
    fs::create_directories(root_ / "config" / "capabilities");
    fs::copy(config / "permissions.json", root_ / "config" / "permissions.json");
    for (const char* cap : {"storefront.json", "fallback.json"})
      fs::copy(config / "capabilities" / cap, root_ / "config" / "capabilities" / cap);
    // The real configuration without its font files.
    std::string conf = read(config / "quorvel.conf.json");
    // Keeps everything before the "embed" key and closes the object after an empty one. This gives
    // valid JSON only while "embed" is the last key at the top level, because whatever follows it
    // is cut off.
    conf = conf.substr(0, conf.find("\"embed\"")) + "\"embed\": {}\n}\n";
    write(root_ / "config" / "quorvel.conf.json", conf);
    write(root_ / "page.js", "page");
    write(root_ / "relay.js", "relay");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Exit status of the generator; its messages go to `messages_`.
  int run(std::string site = "https://quorvel.example", std::string key = "a2V5") {
    // Single quotes carry spaces and other special characters through the shell unchanged, so "not
    // base64!" arrives as one argument. A value holding a single quote itself would break the
    // command.
    std::string command =
        std::string("'") + QUORVEL_GEN_EXE + "' --config '" +
        (root_ / "config" / "quorvel.conf.json").string() + "' --site '" + site +
        "' --api https://api.quorvel.example --download https://download.quorvel.example" +
        " --pubkey '" + key + "' --page-js '" + (root_ / "page.js").string() + "' --relay-js '" +
        (root_ / "relay.js").string() + "' --out '" + (root_ / "out.cpp").string() + "' 2>'" +
        (root_ / "messages").string() + "'";
    int status = std::system(command.c_str());
    messages_ = read(root_ / "messages");
    // std::system returns a wait status, not the exit code, so it has to be unpacked. The -1
    // matches no status a test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path root_;
  std::string messages_;
};

TEST_F(Generator, DigestsOfScriptFilesAndInlineScripts) {
  // The digest covers the exact text between the tags, line breaks included, so trimming it would
  // give another value. The upper case tag in the page checks that tag names match in either case.
  const std::string inline_body = "\n  document.title = \"x\";\n";
  write(root_ / "fallback" / "index.html",
        "<!doctype html><html><body><script src=\"app.js\"></script>"
        "<SCRIPT type=\"module\">" +
            inline_body + "</SCRIPT></body></html>");
  write(root_ / "fallback" / "app.js", "console.log(1);\n");
  write(root_ / "fallback" / "sub" / "more.js", "2");
  write(root_ / "fallback" / ".hidden.js", "ignored");
  ASSERT_EQ(run(), 0) << messages_;
  std::string out = read(root_ / "out.cpp");
  const std::string file_digests[] = {sha256_token("console.log(1);\n"), sha256_token("2")};
  for (const auto& digest : file_digests) EXPECT_NE(out.find(digest), std::string::npos) << digest;
  EXPECT_NE(out.find(sha256_token(inline_body)), std::string::npos);
  EXPECT_EQ(out.find(sha256_token("ignored")), std::string::npos);
  // Assets are named by their path below the fallback folder with a leading slash. The file
  // starting with a dot must leave no trace, neither digest nor name.
  EXPECT_NE(out.find("\"/sub/more.js\""), std::string::npos);
  EXPECT_EQ(out.find(".hidden.js"), std::string::npos);
}

TEST_F(Generator, RefusesUnsafeDeploymentValues) {
  write(root_ / "fallback" / "index.html", "<!doctype html>");
  struct Case {
    std::string site, key;
  };
  // The first five rows have a bad site and a good key, the last two the reverse. Plain http is
  // refused even for a loopback address.
  const Case cases[] = {
      {"http://quorvel.example", "a2V5"},
      {"http://127.0.0.1:8080", "a2V5"},
      {"https://quorvel.example/store", "a2V5"},
      {"https://user@quorvel.example", "a2V5"},
      {"quorvel.example", "a2V5"},
      {"https://quorvel.example", ""},
      {"https://quorvel.example", "not base64!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.site, c.key), 1) << c.site << " / " << c.key;
    // The key tells which value is at fault in the row, and the message must name the setting that
    // belongs to it.
    EXPECT_NE(messages_.find(c.key == "a2V5" ? "QUORVEL_SITE_ORIGIN" : "QUORVEL_UPDATER_PUBKEY"),
              std::string::npos)
        << messages_;
    // A refusal must come before any output is written. The accepted case runs after the loop
    // because its output file would make this check fail.
    EXPECT_FALSE(fs::exists(root_ / "out.cpp"));
  }
  // The site is written in normal form: lower case host, without the default port and the final
  // slash.
  EXPECT_EQ(run("https://Quorvel.Example:443/", "a2V5"), 0) << messages_;
  EXPECT_NE(read(root_ / "out.cpp").find("\"https://quorvel.example\""), std::string::npos);
}

TEST_F(Generator, RefusesAnUnknownPermission) {
  write(root_ / "fallback" / "index.html", "<!doctype html>");
  // Overwrites the copy in the test's folder, not the real capability file.
  write(
      root_ / "config" / "capabilities" / "fallback.json",
      R"({"identifier": "fallback", "windows": ["main"], "local": true, "permissions": ["nope"]})");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(messages_.find("unknown permission"), std::string::npos) << messages_;
}

}  // namespace
