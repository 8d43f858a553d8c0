// The start-up assembly of the core: what it is built from, and the refusal that stops the
// program.
#include "native.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

// Each case after the first sets a single hook, so that its effect shows alone: loopback allowed,
// sweep off, or mDNS off. Install stays off in all of them. Loopback over http is governed by the
// separate argument, not by the hooks, so it stays false even where allow_loopback is true.
TEST(CoreConfig, TheTestHooksReachTheSwitches) {
  struct Case {
    CoreTestHooks hooks;
    bool sweep, allow_loopback;
    vantle::MdnsSetting mdns;
  };
  const std::vector<Case> cases{
      {{false, false, false}, true, false, vantle::MdnsSetting::unset},
      {{true, false, false}, true, true, vantle::MdnsSetting::unset},
      {{false, true, false}, false, false, vantle::MdnsSetting::unset},
      {{false, false, true}, true, false, vantle::MdnsSetting::off},
  };
  for (const auto& c : cases) {
    auto config =
        core_config("https://api.example.com", "1.2.3", "/d", "/c", c.hooks, false, std::nullopt);
    EXPECT_EQ(config.switches.sweep, c.sweep);
    EXPECT_EQ(config.switches.allow_loopback, c.allow_loopback);
    EXPECT_EQ(config.switches.mdns, c.mdns);
    EXPECT_FALSE(config.switches.install);
    EXPECT_FALSE(config.allow_loopback_http);
  }
  // The origin is stored as given, with its closing slash; the slash disappears only when the core
  // is built, as base() shows in the next test.
  auto config = core_config("https://api.example.com/", "1.2.3", "/d", "/c", {}, true, "/ca.pem");
  EXPECT_EQ(config.cloud_origin, "https://api.example.com/");
  EXPECT_EQ(config.version, "1.2.3");
  EXPECT_EQ(config.data_folder, "/d");
  EXPECT_EQ(config.cache_folder, "/c");
  EXPECT_TRUE(config.allow_loopback_http);
  EXPECT_EQ(config.extra_ca_file, std::filesystem::path("/ca.pem"));
  EXPECT_FALSE(config.secrets) << "the keychain, made by the core";
}

TEST(AssembleNative, BuildsTheCoreAndTheAgentOrStops) {
  auto app = webshell::AppBuilder().build("app.quorvel.nativetest", {"/opt/quorvel/quorvel"});
  ASSERT_TRUE(app) << app.error();

  auto native = assemble_native(*app, core_config("https://api.example.com/", "1.2.3", "/tmp/d",
                                                  "/tmp/c", {}, false, std::nullopt));
  ASSERT_TRUE(native) << native.error();
  EXPECT_EQ((*native)->core->cloud->base(), "https://api.example.com");
  EXPECT_EQ((*native)->agent->agent_version, "1.2.3");
  EXPECT_EQ((*native)->agent->host_name, core::read_host_name());
  // The agent has to hold the very same core, not a second one built from the same configuration,
  // so that both work on one set of state.
  EXPECT_EQ((*native)->agent->core, (*native)->core);
  // The path is the configured data folder with the file name added.
  EXPECT_EQ((*native)->agent->watch_file, std::filesystem::path("/tmp/d/update-watch.json"));
  EXPECT_EQ((*native)->discovery.load(), 0u);
  // A newly assembled program must have no sign-in waiting; the lambda returns only that answer
  // and leaves the state in place.
  EXPECT_FALSE((*native)->sign_in.with([](SignInState& s) { return s.pending.has_value(); }));

  // An http origin is refused unless the build has test hooks, and then only on loopback.
  EXPECT_FALSE(assemble_native(
      *app, core_config("http://127.0.0.1:9", "1", "/d", "/c", {}, false, std::nullopt)));
  EXPECT_TRUE(assemble_native(
      *app, core_config("http://127.0.0.1:9", "1", "/d", "/c", {}, true, std::nullopt)));
  EXPECT_FALSE(assemble_native(
      *app, core_config("http://api.example.com", "1", "/d", "/c", {}, true, std::nullopt)));
}

}  // namespace
}  // namespace quorvel::app
