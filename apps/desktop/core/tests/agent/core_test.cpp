// The core as the program builds it: its folders, clients and switches, the home folder rule
// and the host name that goes into the desktop record.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "core.hpp"
#include "secret_store.hpp"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;

// A complete configuration in which just the origin varies. Home is given explicitly, so the
// expected paths do not depend on the machine, and the secrets stay in memory.
CoreConfig config(std::string origin) {
  CoreConfig c;
  c.cloud_origin = std::move(origin);
  c.version = "4.5.6";
  c.data_folder = "/tmp/quorvel-core-test/data";
  c.cache_folder = "/tmp/quorvel-core-test/cache";
  c.home = fs::path("/home/someone");
  c.secrets = std::make_shared<core::MemorySecretStore>();
  return c;
}

TEST(HostName, IsCutToWhatTheDesktopRecordCarries) {
  struct Case {
    std::string bytes;
    std::optional<std::string> name;
  };
  const std::string long_name(200, 'a');
  // The name is trimmed and ends at the first dot or NUL byte; if nothing is left, as with
  // ".hidden", there is no name. Bytes that are not UTF-8 reject the whole name. The limit counts
  // characters: the last case starts with a two-byte é and 128 x, and keeps é plus 119 x, which is
  // 120 characters in 121 bytes.
  const std::vector<Case> cases{
      {"studio.example.org", "studio"},
      {"  box  ", "box"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {".hidden", std::nullopt},
      {long_name, std::string(120, 'a')},
      {std::string("pc\0junk", 7), "pc"},
      {"caf\xc3\xa9-pc.lan", "caf\xc3\xa9-pc"},
      {"bad\xff"
       "name",
       std::nullopt},
      {std::string(130, 'x').replace(0, 2, "\xc3\xa9") + ".x", "\xc3\xa9" + std::string(119, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(clean_host_name(c.bytes), c.name);
  }
}

TEST(HomeFolder, HomeVariableFirstThenThePasswordDatabase) {
  // The lookup is passed in as a function, so the order can be tested without the real password
  // database. An empty variable counts the same as one that is not set.
  auto passwd = [] { return std::optional<fs::path>("/from/passwd"); };
  auto nobody = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(home_folder_from("/from/env", passwd), fs::path("/from/env"));
  EXPECT_EQ(home_folder_from("", passwd), fs::path("/from/passwd"));
  EXPECT_EQ(home_folder_from(nullptr, passwd), fs::path("/from/passwd"));
  EXPECT_EQ(home_folder_from(nullptr, nobody), std::nullopt);
}

TEST(HomeFolder, AnEmptyHomeVariableReadsTheCurrentUsersEntry) {
  const char* saved = std::getenv("HOME");
  // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
  // variable changes.
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "", 1);
  auto home = home_folder();
  // HOME is restored before the first assertion, since a failing ASSERT returns at once and would
  // leave the changed environment to later tests in this process.
  if (saved) ::setenv("HOME", keep.c_str(), 1);
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->empty());
  EXPECT_TRUE(home->is_absolute());
}

TEST(CoreBuild, TakesTheOriginWithoutItsTrailingSlashAndTheFoldersUnderHome) {
  // Three slashes, to show that all of them are removed and not just the last.
  auto made = Core::create(config("https://api.example.com///"));
  ASSERT_TRUE(made) << made.error();
  const Core& core = **made;
  EXPECT_EQ(core.cloud->base(), "https://api.example.com");
  EXPECT_EQ(core.client_name, "Quorvel");
  EXPECT_EQ(core.legacy_folder, fs::path("/home/someone/.config/quorvel"));
  EXPECT_EQ(core.companion_folder, fs::path("/home/someone/.config/vantle-connect"));
  EXPECT_EQ(core.known->path(), fs::path("/tmp/quorvel-core-test/data/vantles.json"));
  // The comparisons from here on check sharing: secrets, cloud and vantle are the same objects
  // wherever they are used, so a change made through one user is seen by the others.
  EXPECT_EQ(core.vantle->companion_folder, core.companion_folder);
  EXPECT_EQ(core.vantle->secrets, core.secrets);
  EXPECT_EQ(core.cloud->store(), core.secrets);
  EXPECT_EQ(core.link->cloud, core.cloud);
  EXPECT_EQ(core.link->vantle, core.vantle);
  EXPECT_TRUE(core.running_jobs.with([](const RunningJobs& jobs) { return jobs.empty(); }));
}

TEST(CoreBuild, DefaultsOfTheSwitchesAndDurations) {
  auto made = Core::create(config("https://api.example.com"));
  ASSERT_TRUE(made) << made.error();
  const Core& core = **made;
  // The configuration leaves switches untouched, so these are the defaults. Loopback and install
  // have to be turned on explicitly.
  EXPECT_TRUE(core.switches.sweep);
  EXPECT_FALSE(core.switches.allow_loopback);
  EXPECT_FALSE(core.switches.install);
  EXPECT_TRUE(mdns_on(core.switches.mdns));
  EXPECT_FALSE(mdns_on(vantle::MdnsSetting::off));
  EXPECT_EQ(core.durations.report_retry_base, std::chrono::seconds(1));
  EXPECT_EQ(core.durations.confirm_poll, std::chrono::milliseconds(500));
  EXPECT_EQ(core.durations.confirm_limit, std::chrono::seconds(20));
  // The time limits differ by kind of request, from 4 seconds for a probe to half an hour for an
  // upload.
  EXPECT_EQ(core.vantle->probe_timeout, std::chrono::seconds(4));
  EXPECT_EQ(core.vantle->request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(core.vantle->approval_timeout, std::chrono::seconds(180));
  EXPECT_EQ(core.vantle->upload_timeout, std::chrono::seconds(1800));
  EXPECT_TRUE(core.vantle->sweep);
  EXPECT_FALSE(core.vantle->allow_loopback);
  EXPECT_FALSE(core.install->install_switch);
}

TEST(CoreBuild, EachSwitchReachesWhatReadsIt) {
  auto c = config("https://api.example.com");
  // Each value is the opposite of its default, so a switch that was not passed on would show up as
  // the default.
  c.switches = CoreSwitches{false, true, true, vantle::MdnsSetting::off};
  auto made = Core::create(std::move(c));
  ASSERT_TRUE(made) << made.error();
  const Core& core = **made;
  EXPECT_FALSE(core.vantle->sweep);
  EXPECT_TRUE(core.vantle->allow_loopback);
  EXPECT_EQ(core.vantle->mdns, vantle::MdnsSetting::off);
  EXPECT_TRUE(core.install->install_switch);
}

TEST(CoreBuild, TheClientsCarryTheirSettings) {
  auto made = Core::create(config("https://api.example.com"));
  ASSERT_TRUE(made) << made.error();
  const auto& cloud = (*made)->cloud->http()->settings();
  // The version in the user agent comes from the configuration.
  EXPECT_EQ(cloud.user_agent, "Quorvel-Desktop/4.5.6");
  EXPECT_EQ(cloud.connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(cloud.read_timeout, std::chrono::seconds(60));
  EXPECT_EQ(cloud.keep_alive_idle, std::chrono::seconds(5));
  EXPECT_TRUE(cloud.use_environment_proxy);
  // The exact number of redirects is left open; what matters is that the cloud client follows them
  // at all.
  EXPECT_GT(cloud.follow_redirects, 0u);

  // A Vantle is never reached through a proxy or a redirect, whatever the environment says.
  const auto& vantle = (*made)->vantle_client->settings();
  EXPECT_FALSE(vantle.user_agent);
  // No limit is set on the client itself; the limits are held by core.vantle, one for each kind of
  // request.
  EXPECT_FALSE(vantle.request_timeout);
  EXPECT_FALSE(vantle.keep_alive_idle);
  EXPECT_FALSE(vantle.use_environment_proxy);
  EXPECT_EQ(vantle.follow_redirects, 0u);
}

TEST(CoreBuild, RefusesAnOriginThatIsNotHttps) {
  auto made = Core::create(config("http://api.example.com"));
  ASSERT_FALSE(made);
  // The expected error is taken from cloud_base_of, so the test pins that create passes it on
  // unchanged, without repeating its wording.
  EXPECT_EQ(made.error(), cloud::cloud_base_of("http://api.example.com", false).error());
}

}  // namespace
}  // namespace quorvel::core
