/*
 * Registers link schemes and checks the result from three sides: the entry file, the mimeapps.list
 * that names its handler, and a separate probe process that asks GIO. A recorder script stands in
 * for the program, so a launched link can be compared with the arguments that arrived. The refusal
 * tests look for files that must not exist, which relies on the fixture having removed them before
 * each test.
 */
#include "deeplink/deeplink.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop_support.hpp"

namespace quorvel::platform {
namespace {

using namespace desktop_test;
using DeepLink = Facilities;

TEST_F(DeepLink, TheDesktopHandsTheProgramItsLinks) {
  // An install folder full of characters a shell would act on.
  fs::path exe = root() / "programs/odd \"dir\" $HOME `id` \\ 'x' ;&/quorvel";
  make_recorder(exe, root() / "record.txt");
  deeplink::DeepLink facility(kId, "Quorvel", exe.string());
  const std::vector<std::string> schemes{"quorvel", "quorvel-dev"};
  // The streamed call runs only if the assertion fails; it registers again to obtain the error
  // text.
  ASSERT_TRUE(facility.register_schemes(schemes)) << facility.register_schemes(schemes).error();

  EXPECT_EQ(facility.entry_path(), link_entry());
  EXPECT_EQ(entry_string(link_entry(), "MimeType"),
            "x-scheme-handler/quorvel;x-scheme-handler/quorvel-dev;");
  // exec_argv puts the shell-quoted link in place of %u, so the link must come back as one
  // argument.
  EXPECT_EQ(exec_argv(link_entry(), "quorvel://open"), (Args{exe.string(), "quorvel://open"}));
  EXPECT_NE(read_file(root() / "config/mimeapps.list")
                .find(std::string("x-scheme-handler/quorvel=") + kEntryName),
            std::string::npos);
  EXPECT_EQ(probe("default", "quorvel").out, kEntryName);
  EXPECT_EQ(probe("default", "quorvel-dev").out, kEntryName);

  const std::string link = "quorvel://game/abc123?x=$(id)&y=`id`;z";
  auto launched = probe("launch", link);
  ASSERT_EQ(launched.status, 0) << launched.out;
  // The launch does not wait for the script to finish, so this polls until the record appears.
  EXPECT_EQ(wait_record(root() / "record.txt"), (Args{exe.string(), link}));

  // A later start writes the same entry again.
  EXPECT_TRUE(facility.register_schemes(schemes));
  EXPECT_EQ(probe("default", "quorvel").out, kEntryName);
}

TEST_F(DeepLink, BadSchemesAreRefusedBeforeAnythingIsWritten) {
  fs::path exe = root() / "programs/quorvel";
  make_recorder(exe, root() / "record.txt");
  deeplink::DeepLink facility(kId, "Quorvel", exe.string());
  for (std::string scheme : {"", "1quorvel", "quo rvel", "quorvel:", "quo/rvel",
                             "quorvel;\nExec=/bin/sh", "quorvel\n[Desktop Action x]"}) {
    // The valid scheme comes first, so code that wrote entries while still checking would leave
    // one behind.
    const std::vector<std::string> schemes{"quorvel", scheme};
    EXPECT_FALSE(facility.register_schemes(schemes)) << scheme;
  }
  EXPECT_TRUE(facility.register_schemes({}));  // nothing to register
  EXPECT_FALSE(fs::exists(link_entry()));
  EXPECT_FALSE(fs::exists(root() / "config/mimeapps.list"));
}

TEST_F(DeepLink, AFailureEndsTheRegistration) {
  const std::vector<std::string> schemes{"quorvel"};
  // An executable that is not there: the desktop cannot use the entry, no handler is set.
  deeplink::DeepLink missing(kId, "Quorvel", (root() / "programs/gone").string());
  EXPECT_FALSE(missing.register_schemes(schemes));
  EXPECT_FALSE(fs::exists(root() / "config/mimeapps.list"));
  // The probe prints none when GIO has no handler for the scheme.
  EXPECT_EQ(probe("default", "quorvel").out, "none");

  // Nowhere to write the entry.
  fs::remove_all(root() / "data/applications");
  write_file(root() / "data/applications", "a file, not a folder");
  fs::path exe = root() / "programs/quorvel";
  // A runnable program is there this time, so the failure comes from the folder.
  make_recorder(exe, root() / "record.txt");
  EXPECT_FALSE(deeplink::DeepLink(kId, "Quorvel", exe.string()).register_schemes(schemes));
  EXPECT_EQ(probe("default", "quorvel").out, "none");

  // The executable could not be resolved at start-up.
  fs::remove_all(root() / "data/applications");
  EXPECT_FALSE(deeplink::DeepLink(kId, "Quorvel", "").register_schemes(schemes));
  EXPECT_FALSE(fs::exists(link_entry()));
}

}  // namespace
}  // namespace quorvel::platform
