// What the pipeline reads from a Vantle's answers: a refused downgrade and the installed build.
#include <vector>

#include <gtest/gtest.h>

#include "agent/upload.hpp"

namespace quorvel::agent {
namespace {

// Tests three helpers of the upload on plain values, without a network or a Vantle.
// is_version_downgrade looks for one phrase in an error message, find_installed_app picks the
// entry that stands for the build just sent, and progress_fraction turns byte counts into a stored
// fraction and a step update. The first two run through tables of cases; the last makes three
// calls on the same atomic, so their order matters.
TEST(VersionDowngrade, TheWordsAreFoundUpperCased) {
  struct Case {
    std::optional<std::string> message;
    bool downgrade;
  };
  const std::vector<Case> cases{
      {std::nullopt, false},
      {"", false},
      {"INSTALL_FAILED_VERSION_DOWNGRADE", true},
      {"Failure [install_failed_version_downgrade: 200 > 120]", true},
      {"INSTALL_FAILED_VERSION", false},
      // Dotless i upper-cases to I; a dotted capital I stays what it is.
      {"\xc4\xb1nstall_fa\xc4\xb1led_version_downgrade", true},
      {"\xc4\xb0NSTALL_FAILED_VERSION_DOWNGRADE", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_version_downgrade(c.message), c.downgrade) << c.message.value_or("(none)");
}

// The name is the same for every entry, so a match can only come from the id, the package or the
// version code.
vantle::VantleApp app(std::string id, std::string package, std::optional<std::int64_t> code) {
  vantle::VantleApp a;
  a.id = std::move(id);
  a.name = "Game";
  a.package = std::move(package);
  a.versionCode = code;
  return a;
}

TEST(FindInstalledApp, ThePackageOrTheAnswersIdWithTheVersionRule) {
  struct Case {
    const char* name;
    std::vector<vantle::VantleApp> apps;
    bool web;
    std::optional<std::string> answer_id;
    std::optional<std::string> found;
  };
  // Every case looks for package com.game at code 120. The package is compared without regard to
  // case or surrounding spaces. A native entry with another code is passed over, even when the
  // answer names its id (7 is not 120), but one without a code is accepted. For a web game the
  // code is not compared, so the entry with 100 wins by coming first.
  const std::vector<Case> cases{
      {"the entry with the build's code",
       {app("old", "com.game", 100), app("new", "com.game", 120)},
       false,
       {},
       "new"},
      {"a web game takes the first entry",
       {app("old", "com.game", 100), app("new", "com.game", 120)},
       true,
       {},
       "old"},
      {"an entry without a code", {app("x", " COM.Game ", std::nullopt)}, false, {}, "x"},
      {"another package named by the answer",
       {app("other", "com.other", 120)},
       false,
       "other",
       "other"},
      {"the answer's id with another code", {app("other", "com.other", 7)}, false, "other", {}},
      {"nothing of the game", {app("other", "com.other", 120)}, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantle::UploadAnswer answer;
    answer.appId = c.answer_id;
    const auto found = find_installed_app(c.apps, "com.game", 120, c.web, answer);
    // Only the id is compared; no entry found becomes nullopt, which matches the empty expected
    // value.
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.found);
  }
}

TEST(ProgressFraction, HeldBetweenZeroAndOne) {
  // Starts at neither bound, so the first call has to store its 0.0 for the check to pass.
  std::atomic<double> fraction{0.5};
  std::vector<StepUpdate> seen;
  StepSink sink = [&seen](const StepUpdate& u) { seen.push_back(u); };
  // A total of zero must give 0 and not the result of dividing 0 by 0.
  progress_fraction(0, 0, fraction, sink);
  EXPECT_EQ(fraction.load(), 0.0);
  // 30 of 10 would be 3.0 and is held at 1.0.
  progress_fraction(30, 10, fraction, sink);
  EXPECT_EQ(fraction.load(), 1.0);
  // The fraction may fall again: 5 of 10 stores 0.5 after the 1.0 before it.
  progress_fraction(5, 10, fraction, sink);
  EXPECT_EQ(fraction.load(), 0.5);
  ASSERT_EQ(seen.size(), 3u);
  // The sink receives the byte counts as given, not the fraction.
  EXPECT_EQ(seen[2], (StepUpdate{Transfer{5, 10}, JobStep::installing}));
}

}  // namespace
}  // namespace quorvel::agent
