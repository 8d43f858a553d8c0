/*
 * Checks the context generated into the program against the source tree it was built from:
 * configuration, page files, script digests, access grants, icon and injected scripts. Each test
 * asks generated_context() for a new context, and the origins in it flow on into the updater
 * endpoint, the plugin settings and the access table. Because environment variables can replace
 * those origins when test hooks are enabled, the fixture clears them around each test. The source
 * directory must still be present when the tests run, since files are read from it for comparison.
 */
#include "generated/app_context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "csp_token.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using quorvel::app::test::sha256_token;

// Both values come from build definitions, so the expectations follow the configured site instead
// of repeating it.
const fs::path kDesktop = QUORVEL_DESKTOP_SOURCE_DIR;
constexpr std::string_view kBuiltSite = QUORVEL_BUILT_SITE_ORIGIN;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so it
// shows up as a failed comparison and not as an error of its own.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Test-hook overrides must not leak in from the environment the tests run in.
class Generated : public ::testing::Test {
 protected:
  // Must run before generated_context(), which reads these variables. The environment belongs to
  // the whole process, so a value left set would reach later tests too.
  void SetUp() override {
    for (const char* name : {"QUORVEL_SITE_ORIGIN", "QUORVEL_API_ORIGIN", "QUORVEL_DOWNLOAD_ORIGIN",
                             "QUORVEL_UPDATER_PUBKEY"})
      unsetenv(name);
  }
  // Clears again what a test set itself, even when that test returned early.
  void TearDown() override { SetUp(); }

  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // and the test goes on with an empty context; expect further failures after the first.
  static AppContext context() {
    auto ctx = generated_context();
    EXPECT_TRUE(ctx.has_value()) << ctx.error();
    return ctx.value_or(AppContext{});
  }
};

TEST_F(Generated, ConfigurationValues) {
  AppContext ctx = context();
  EXPECT_EQ(ctx.config.product_name, "Quorvel");
  EXPECT_EQ(ctx.config.version, "0.1.31");
  EXPECT_EQ(ctx.config.version_triple, (VersionTriple{0, 1, 31}));
  EXPECT_EQ(ctx.config.identifier, "app.quorvel.desktop");
  EXPECT_EQ(ctx.config.description,
            "Quorvel for the desktop: the library, and the only thing that touches a Vantle");
  EXPECT_EQ(ctx.config.capabilities, (std::vector<std::string>{"storefront", "fallback"}));
  EXPECT_FALSE(ctx.config.freeze_prototype);
  EXPECT_FALSE(ctx.config.with_global);
  EXPECT_EQ(ctx.package.name, "Quorvel");
  EXPECT_EQ(ctx.package.package_name, "quorvel-desktop");
  EXPECT_EQ(ctx.package.version, "0.1.31");
  EXPECT_TRUE(ctx.package.authors.empty());

  EXPECT_EQ(ctx.config.origins.site, kBuiltSite);
  EXPECT_FALSE(ctx.config.origins.updater_pubkey.empty());
  const PluginSettings& plugins = ctx.config.plugins;
  EXPECT_EQ(plugins.deep_link_schemes, std::vector<std::string>{"quorvel"});
  ASSERT_EQ(plugins.updater_endpoints.size(), 1u);
  // The endpoint is derived from the download origin, so overriding that origin moves the updater
  // with it.
  EXPECT_EQ(plugins.updater_endpoints[0], ctx.config.origins.download + "/desktop/updater.json");
  // Compared as exact text, so key order and spacing count. The endpoint and key are spliced in
  // from the parsed fields, which ties the two forms together.
  EXPECT_EQ(plugins.json,
            R"({"deep-link":{"desktop":{"schemes":["quorvel"]}},"updater":{"endpoints":[")" +
                plugins.updater_endpoints[0] + R"("],"pubkey":")" +
                ctx.config.origins.updater_pubkey + R"("}})");
}

// Walks the fallback directory and looks each file up by its path, so a file added there but not
// embedded fails. The counts are then compared to catch the opposite case.
TEST_F(Generated, EveryPageFileRoundTrips) {
  AppContext ctx = context();
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(kDesktop / "fallback")) {
    if (!entry.is_regular_file()) continue;
    // Keys are the path relative to the directory, with forward slashes and a leading slash:
    // fallback/index.html becomes /index.html.
    std::string key = "/" + fs::relative(entry.path(), kDesktop / "fallback").generic_string();
    on_disk.insert(key);
    auto bytes = ctx.assets.get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(as_string(*bytes), read(entry.path())) << key;
  }
  const char* fonts[] = {"gabarito.woff2",   "instrument_sans.woff2",  "ibm_plex_mono.woff2",
                         "OFL-Gabarito.txt", "OFL-InstrumentSans.txt", "OFL-IBMPlexMono.txt"};
  for (const char* font : fonts) {
    std::string key = std::string("/design/tokens/fonts/") + font;
    auto bytes = ctx.assets.get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    // The fonts are not compared with a source file; the size only rules out an empty or stub
    // entry.
    EXPECT_GT(bytes->size(), 1000u) << key;
  }
  EXPECT_TRUE(as_string(*ctx.assets.get("/design/tokens/fonts/OFL-Gabarito.txt"))
                  .find("SIL Open Font License") != std::string::npos);
  // Every key above was found, so equal counts mean that no embedded record is left over from a
  // file since deleted.
  EXPECT_EQ(ctx.assets.records().size(), on_disk.size() + std::size(fonts));

  auto index = ctx.assets.get("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(as_string(*index).starts_with("<!doctype html>"));
  // Lookup does not add the leading slash or fall back to an index page.
  EXPECT_FALSE(ctx.assets.get("index.html").has_value());
  EXPECT_FALSE(ctx.assets.get("/missing.html").has_value());
  EXPECT_FALSE(ctx.assets.get("").has_value());
}

TEST_F(Generated, ContentTypes) {
  AppContext ctx = context();
  EXPECT_EQ(ctx.assets.content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ctx.assets.content_type("/fallback.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ctx.assets.content_type("/fallback.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ctx.assets.content_type("/design/tokens/fonts/gabarito.woff2"), "font/woff2");
  EXPECT_FALSE(ctx.assets.content_type("/nope").has_value());
}

TEST_F(Generated, ScriptDigestAndPolicy) {
  AppContext ctx = context();
  std::string token = sha256_token(read(kDesktop / "fallback" / "fallback.js"));
  // Eight characters of prefix, 44 of base64 for a 32-byte digest and the closing quote make 53.
  ASSERT_EQ(token.size(), 53u);
  EXPECT_EQ(ctx.assets.digests("/index.html"), std::vector<std::string>{token});
  // The digests are not tied to the page asked for: a stylesheet's path returns the same list.
  EXPECT_EQ(ctx.assets.digests("/fallback.css"), std::vector<std::string>{token});
  EXPECT_EQ(
      ctx.config.content_security_policy,
      "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
      "connect-src ipc:; base-uri 'none'; form-action 'none'");
  // The token is added after 'self' in script-src and the other directives stay as configured. An
  // edit to fallback.js changes the digest, so the embedded policy has to be generated again with
  // it.
  EXPECT_EQ(
      ctx.assets.content_security_policy("/index.html"),
      "default-src 'none'; script-src 'self' " + token +
          "; style-src 'self'; font-src 'self'; img-src 'self'; connect-src ipc:; base-uri 'none'; "
          "form-action 'none'");
  // Only an existing page gets a policy; a stylesheet or an unknown path gives no value.
  EXPECT_FALSE(ctx.assets.content_security_policy("/fallback.css").has_value());
  EXPECT_FALSE(ctx.assets.content_security_policy("/nope.html").has_value());
}

TEST_F(Generated, AccessTableGrants) {
  AppContext ctx = context();
  const char* bridge[] = {"qv_bridge_info",   "qv_session_state",    "qv_session_start",
                          "qv_session_token", "qv_session_sign_out", "qv_vantles",
                          "qv_discover",      "qv_probe_vantle",     "qv_pair",
                          "qv_pair_code",     "qv_unpair",           "qv_vantle_apps",
                          "qv_install",       "qv_cancel",           "qv_launch",
                          "qv_stop",          "qv_remove",           "qv_settings_get",
                          "qv_settings_set",  "qv_update_check",     "qv_update_install",
                          "qv_open_external", "qv_push_state",       "qv_push_enable"};
  const char* fallback[] = {"fallback_state", "fallback_retry", "fallback_get_app"};
  // 24 storefront commands and 3 fallback ones make 27. Together with the lookups below, this
  // fails when a grant is added without being listed here.
  EXPECT_EQ(ctx.access.commands.size(), std::size(bridge) + std::size(fallback));
  for (const char* command : bridge) {
    const auto* grants = ctx.access.grants_for(command);
    ASSERT_NE(grants, nullptr) << command;
    // A single grant per command matters: a second one could open the command to another origin or
    // window without any check below noticing.
    ASSERT_EQ(grants->size(), 1u) << command;
    const Grant& grant = grants->front();
    EXPECT_EQ(grant.context, Grant::Context::remote) << command;
    ASSERT_TRUE(grant.remote.has_value());
    EXPECT_EQ(grant.remote->source, std::string(kBuiltSite) + "/*");
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grant.webviews.empty());
  }
  for (const char* command : fallback) {
    const auto* grants = ctx.access.grants_for(command);
    ASSERT_NE(grants, nullptr) << command;
    ASSERT_EQ(grants->size(), 1u) << command;
    EXPECT_EQ(grants->front().context, Grant::Context::local) << command;
    EXPECT_EQ(grants->front().windows, std::vector<std::string>{"main"});
  }
}

TEST_F(Generated, AccessChecks) {
  AppContext ctx = context();
  const std::string site(kBuiltSite);
  const std::string builtin(kBuiltInPageUrl);
  // Drops everything up to and including ://, so that the same host can be tried over plain http.
  auto without_scheme = site.substr(site.find("://") + 3);
  struct Case {
    std::string url, window, command;
    bool allowed;
  };
  // The cases rely on the built site being an https origin without a port, which makes :443 the
  // same origin and :8443 a different one. The .evil.example case starts with the site's own text,
  // so a plain prefix comparison would wrongly allow it. An empty URL and about:blank match no
  // grant.
  const Case cases[] = {
      {site + "/library", "main", "qv_vantles", true},
      {site + "/anything?x=1#y", "main", "qv_session_state", true},
      {site + ":443/library", "main", "qv_vantles", true},
      {builtin, "main", "qv_vantles", false},
      {builtin, "main", "fallback_state", true},
      {"quorvel-app://localhost/other.html", "main", "fallback_retry", true},
      {site + "/library", "main", "fallback_retry", false},
      {"http://" + without_scheme + "/library", "main", "qv_vantles", false},
      {site + ":8443/library", "main", "qv_vantles", false},
      {"https://elsewhere.example/library", "main", "qv_vantles", false},
      {site + ".evil.example/library", "main", "qv_vantles", false},
      {site + "/library", "other", "qv_vantles", false},
      {builtin, "other", "fallback_state", false},
      {site + "/library", "main", "plugin:event|listen", false},
      {builtin, "main", "plugin:event|listen", false},
      {"", "main", "qv_vantles", false},
      {"about:blank", "main", "fallback_state", false},
  };
  for (const auto& c : cases) {
    auto result = check_command_access(ctx.access, c.url, c.window, c.command);
    EXPECT_EQ(result.has_value(), c.allowed)
        << c.command << " from " << c.url << " in " << c.window;
    // The refusal names the command but not the URL or window that caused it.
    if (!result) {
      EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST_F(Generated, TestHookOverrides) {
  // Set before the context is generated, because the origins are read at that point. The download
  // origin carries a trailing slash on purpose: it must be dropped, or the endpoint below would
  // contain a double slash.
  setenv("QUORVEL_SITE_ORIGIN", "http://127.0.0.1:4321", 1);
  setenv("QUORVEL_DOWNLOAD_ORIGIN", "http://127.0.0.1:4322/", 1);
  setenv("QUORVEL_UPDATER_PUBKEY", "dGVzdA==", 1);
  auto ctx = generated_context();
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  // In a build without test hooks the variables must have no effect, so the built site is expected
  // and the rest of the test does not apply.
  if (!test_hooks_enabled()) {
    EXPECT_EQ(ctx->config.origins.site, kBuiltSite);
    return;
  }
  EXPECT_EQ(ctx->config.origins.site, "http://127.0.0.1:4321");
  EXPECT_EQ(ctx->config.origins.download, "http://127.0.0.1:4322");
  EXPECT_EQ(ctx->config.plugins.updater_endpoints[0], "http://127.0.0.1:4322/desktop/updater.json");
  EXPECT_EQ(ctx->config.plugins.updater_pubkey, "dGVzdA==");
  // The access table follows the override as well; otherwise the replaced site could load but call
  // nothing.
  EXPECT_TRUE(
      check_command_access(ctx->access, "http://127.0.0.1:4321/library", "main", "qv_vantles"));

  // Plain http was accepted for the loopback addresses above but is refused for another host. The
  // whole context fails, and the error names the variable at fault.
  setenv("QUORVEL_API_ORIGIN", "http://example.com", 1);
  auto refused = generated_context();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("QUORVEL_API_ORIGIN"), std::string::npos) << refused.error();
}

TEST_F(Generated, WindowIcon) {
  AppContext ctx = context();
  // 32 by 32 pixels at four bytes each is 4096. This is asserted first because the lookups below
  // index the buffer unchecked.
  ASSERT_EQ(ctx.icon.rgba.size(), 4096u);
  auto pixel = [&](int x, int y) {
    // Rows run from the top, so pixel (21, 11) starts at byte (11 * 32 + 21) * 4 = 1492, in the
    // order red, green, blue, alpha.
    const std::uint8_t* p = &ctx.icon.rgba[(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);                                           // transparent corner
  EXPECT_EQ(pixel(21, 11), (std::array<int, 4>{0x78, 0x15, 0xFF, 255}));  // top-right tile
  EXPECT_EQ(pixel(11, 11), (std::array<int, 4>{0xFF, 0xFE, 0xF1, 255}));  // a light tile
  EXPECT_EQ(pixel(16, 2), (std::array<int, 4>{0x14, 0x14, 0x13, 255}));   // the dark square
}

// The embedded scripts must equal their source files byte for byte, so an edit to either one needs
// a rebuild before this passes.
TEST_F(Generated, ScriptsAreTheSourceFiles) {
  EXPECT_EQ(page_init_script(), read(kDesktop / "src" / "shell" / "page.js"));
  EXPECT_EQ(bridge_relay_script(), read(kDesktop / "src" / "shell" / "bridge_relay.js"));
}

}  // namespace
}  // namespace quorvel::app
