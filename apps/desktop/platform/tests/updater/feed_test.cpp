// The update feed: both of its shapes, this build's target among others, and feeds that are
// refused whole.
#include "updater/feed.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::platform::updater {
namespace {

constexpr std::string_view kLinux = "linux-x86_64";

// The lookup is an exact, case-sensitive match on one spelling: "X86_64" and the alias "amd64" get
// no target, just like an empty or unknown name. A build without a target is expressed as nullopt,
// not as an error or an invented name.
TEST(Feed, OnlyAnArchitectureWithATargetNameHasATarget) {
  struct Case {
    std::string_view architecture;
    std::optional<std::string_view> target;
  };
  for (const auto& [architecture, target] : {
           Case{"x86_64", "linux-x86_64"},
           Case{"aarch64", std::nullopt},
           Case{"i686", std::nullopt},
           Case{"riscv64", std::nullopt},
           Case{"unknown", std::nullopt},
           Case{"", std::nullopt},
           Case{"X86_64", std::nullopt},
           Case{"amd64", std::nullopt},
       }) {
    // The quotes keep the row with the empty name readable in a failure message.
    EXPECT_EQ(target_of_architecture(architecture), target) << "'" << architecture << "'";
  }
  // Holds on whichever architecture the tests are built for, since both sides go through the same
  // mapping.
  EXPECT_EQ(build_target(), target_of_architecture(compiled_architecture()));
#if defined(__x86_64__) && !defined(__ILP32__)
  EXPECT_EQ(compiled_architecture(), "x86_64");
#else
  // The x32 ABI defines __x86_64__ together with __ILP32__ and so lands here. If it called itself
  // "x86_64", the first row of the table would give it the target linux-x86_64, whose programs use
  // another ABI.
  EXPECT_NE(compiled_architecture(), "x86_64");
#endif
}

TEST(Feed, ReadsThePackageOfThisTarget) {
  // The entry for this target stands between two others, and each has its own url and signature,
  // so taking the first or last entry, or mixing two of them, would show below.
  auto release = parse_feed(R"({
    "version": "1.4.0-rc.2",
    "notes": "Faster installs.",
    "pub_date": "2025-03-01T10:00:00Z",
    "platforms": {
      "darwin-aarch64": {"url": "https://dl.example/mac", "signature": "c2lnLW1hYw=="},
      "linux-x86_64": {"url": "https://dl.example/linux", "signature": "c2lnLWxpbnV4"},
      "windows-x86_64": {"url": "https://dl.example/win", "signature": "c2lnLXdpbg=="}
    }})",
                            kLinux);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "1.4.0-rc.2");
  // The pre-release part is split at its dots, and numeric identifiers stay text: "rc.2" becomes
  // "rc" and "2". The full version string is kept beside it.
  EXPECT_EQ(release->parsed.pre_release, (std::vector<std::string>{"rc", "2"}));
  EXPECT_EQ(release->notes, "Faster installs.");
  EXPECT_EQ(release->pub_date, "2025-03-01T10:00:00Z");
  EXPECT_EQ(release->url, "https://dl.example/linux");
  EXPECT_EQ(release->signature, "c2lnLWxpbnV4");
}

TEST(Feed, ReadsOnePackageForEveryTarget) {
  auto release = parse_feed(
      R"({"version": "2.0.0", "url": "https://dl.example/any", "signature": "c2ln",
          "extra": [1, 2]})",
      kLinux);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->url, "https://dl.example/any");
  EXPECT_EQ(release->signature, "c2ln");
  // Optional members that are absent come out as nullopt, and the unknown member "extra" does not
  // make the feed fail.
  EXPECT_EQ(release->notes, std::nullopt);
  EXPECT_EQ(release->pub_date, std::nullopt);

  // An explicit null counts as absent, while a value of another type is refused in the table
  // below. The signature "s" is not valid base64 and still passes: parse_feed hands the text on
  // without decoding it.
  auto nulls = parse_feed(
      R"({"version": "2.0.0", "notes": null, "pub_date": null, "url": "https://a", "signature": "s"})",
      kLinux);
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->notes, std::nullopt);
}

// One fault makes the whole feed fail, even when the rest would be enough to install from. The row
// with "platforms": [] shows this: its url and signature at the top level are fine, yet they do
// not serve as a fallback. An empty signature is reported like a missing one.
TEST(Feed, RefusesFeedsItCannotTrustWhole) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "<html>", "not a JSON object"},
      {"an array", "[]", "not a JSON object"},
      {"no version", R"({"url": "https://a", "signature": "s"})", "no \"version\""},
      {"a version that is a number", R"({"version": 2, "url": "https://a", "signature": "s"})",
       "no \"version\""},
      {"a version that is not semantic",
       R"({"version": "v2.0", "url": "https://a", "signature": "s"})", "not a semantic version"},
      {"notes that are not text",
       R"({"version": "2.0.0", "notes": ["a"], "url": "https://a", "signature": "s"})",
       "\"notes\" is not a text"},
      {"a date that is not text",
       R"({"version": "2.0.0", "pub_date": 5, "url": "https://a", "signature": "s"})",
       "\"pub_date\" is not a text"},
      {"no package address", R"({"version": "2.0.0", "signature": "s"})", "no \"url\""},
      {"no signature", R"({"version": "2.0.0", "url": "https://a"})", "no \"signature\""},
      {"an empty signature", R"({"version": "2.0.0", "url": "https://a", "signature": ""})",
       "no \"signature\""},
      {"no package for this target",
       R"({"version": "2.0.0", "platforms": {"windows-x86_64": {"url": "https://a", "signature": "s"}}})",
       "no package for linux-x86_64"},
      {"platforms that are not an object",
       R"({"version": "2.0.0", "platforms": [], "url": "https://a", "signature": "s"})",
       "\"platforms\" is not an object"},
      {"a target entry without a signature",
       R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "https://a"}}})",
       "linux-x86_64 has no \"signature\""},
      {"a target entry that is text",
       R"({"version": "2.0.0", "platforms": {"linux-x86_64": "https://a"}})", "not an object"},
  };
  for (const auto& c : cases) {
    auto release = parse_feed(c.text, kLinux);
    // Stops the test here if the feed was accepted, because error() may only be read when there is
    // no value.
    ASSERT_FALSE(release) << c.name;
    // Only a part of the message is compared, so its wording around that part can change without
    // breaking the table.
    EXPECT_NE(release.error().find(c.error), std::string::npos)
        << c.name << ": " << release.error();
  }
}

// Both shapes in one feed: the entry for the target supplies the url and the signature together,
// never one from each place, as a signature belongs to the bytes behind its own url.
TEST(Feed, PlatformsTakePrecedenceOverTheSharedPackage) {
  auto release = parse_feed(R"({"version": "2.0.0", "url": "https://shared", "signature": "s",
      "platforms": {"linux-x86_64": {"url": "https://own", "signature": "t"}}})",
                            kLinux);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->url, "https://own");
  EXPECT_EQ(release->signature, "t");
}

}  // namespace
}  // namespace quorvel::platform::updater
