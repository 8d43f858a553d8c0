// The built-in page's content-security policy as the web view enforces it: the page as the
// program serves it (its body, type and policy header), with an inline script put in, runs none
// of that script; the same page served without the policy runs it, so the check itself is sound.
// Runs under an X server and a D-Bus session of its own (see CMakeLists.txt).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "generated/access.hpp"

namespace quorvel::app {
namespace {

using webshell::Asset;
using webshell::PageLoadEvent;

const std::string kOrigin = std::string(kAppLocalScheme) + "://localhost";

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// The page with an inline script first in its head.
std::vector<std::uint8_t> with_inline_script(const std::vector<std::uint8_t>& page) {
  std::string html(page.begin(), page.end());
  const std::size_t head = html.find("<head>");
  if (head == std::string::npos) return {};
  html.insert(head + 6, "<script>window.inlineRan = true;</script>");
  return bytes(html);
}

// Goes to "/result?<page>=ran|blocked"; evaluated by the web view, so no policy stops it.
std::string report_script(std::string_view page) {
  return "location.replace('" + kOrigin + "/result?" + std::string(page) +
         "=' + (window.inlineRan === true ? 'ran' : 'blocked'));";
}

TEST(BuiltInPagePolicy, AnInlineScriptDoesNotRun) {
  auto generated = generated_context();
  ASSERT_TRUE(generated.has_value()) << generated.error();
  auto program = asset_resolver(std::make_shared<const AppContext>(std::move(*generated)));
  ASSERT_TRUE(program("/index.html").value_or(Asset{}).content_security_policy.has_value());

  // "/index.html" as the program serves it, "/control.html" the same without its policy.
  auto resolver = [program](std::string_view path) -> std::optional<Asset> {
    if (path == "/result") return Asset{bytes("<!doctype html>"), "text/html; charset=utf-8", {}};
    const bool control = path == "/control.html";
    auto asset = program(control ? "/index.html" : path);
    if (!asset || (path != "/index.html" && !control)) return asset;
    asset->body = with_inline_script(asset->body);
    if (control) asset->content_security_policy.reset();
    return asset;
  };

  std::map<std::string, std::string> seen;  // page → "ran" / "blocked"; "failed" → address
  webshell::AppBuilder builder;
  builder.app_scheme(std::string(kAppLocalScheme), resolver);
  builder.setup([&seen](webshell::App& app) -> std::expected<void, std::string> {
    webshell::WindowOptions o;
    o.label = "main";
    o.visible = false;
    o.url = kOrigin + "/index.html";
    o.on_page_load = [&seen, &app](webshell::Window& window, const std::string& url,
                                   PageLoadEvent event, webshell::LoadFailure) {
      if (event == PageLoadEvent::failed) {
        seen["failed"] = url;
        app.exit();
        return;
      }
      if (event != PageLoadEvent::finished) return;
      if (url.ends_with("/index.html")) {
        window.eval(report_script("index"));
      } else if (url.ends_with("/control.html")) {
        window.eval(report_script("control"));
      } else if (auto at = url.find("/result?"); at != std::string::npos) {
        std::string pair = url.substr(at + 8);
        std::size_t eq = pair.find('=');
        seen[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (seen.contains("control"))
          app.exit();
        else
          window.navigate(kOrigin + "/control.html");
      }
    };
    auto window = app.create_window(std::move(o));
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = builder.build("app.quorvel.PolicyTest", {"policy_test"});
  ASSERT_TRUE(app.has_value()) << app.error();
  (*app)->run([](webshell::App&, webshell::RunEvent) {});

  EXPECT_FALSE(seen.contains("failed")) << seen["failed"];
  EXPECT_EQ(seen["index"], "blocked") << "the built-in page ran an inline script";
  EXPECT_EQ(seen["control"], "ran") << "the check cannot see an inline script run";
}

}  // namespace
}  // namespace quorvel::app
