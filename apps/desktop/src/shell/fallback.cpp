/*
 * Decides what the built-in page shows and brings the main window to it. The state is kept in the
 * shared shell record, from which the payload is built together with the version and the site's
 * host. The host can also be written straight into the page's markup, with the same substitute
 * text when it is empty.
 */
#include "shell/fallback.hpp"

#include "generated/access.hpp"
#include "json/json_text.hpp"
#include "shell/page_delivery.hpp"
#include "test_hooks.hpp"

namespace quorvel::app {

std::string_view fallback_state_word(FallbackState state) {
  switch (state) {
    case FallbackState::starting:
      return "starting";
    case FallbackState::offline:
      return "offline";
    case FallbackState::too_old:
      return "too_old";
  }
  return "offline";
}

nlohmann::ordered_json FallbackView::to_json() const {
  // The ordered type keeps keys in insertion order; the plain JSON type would sort them.
  nlohmann::ordered_json view;
  view["state"] = fallback_state_word(state);
  view["version"] = version;
  view["site"] = site;
  return view;
}

FallbackView fallback_payload(const Shell& shell) {
  FallbackView view;
  view.state = shell.state.with([](const ShellState& s) { return s.fallback; });
  view.version = shell.version;
  std::string host(shell.site.host());
  view.site = host.empty() ? std::string("the Quorvel site") : host;
  return view;
}

std::vector<std::uint8_t> with_site_host(std::vector<std::uint8_t> page,
                                         boost::urls::url_view site) {
  // The slot as the page is written: its text is the host of the development site.
  static constexpr std::string_view kSlot = "<span data-fill=\"site\">";
  std::string html(page.begin(), page.end());
  const std::size_t open = html.find(kSlot);
  const std::size_t text = open == std::string::npos ? open : open + kSlot.size();
  const std::size_t close = text == std::string::npos ? text : html.find('<', text);
  // Also the way out when the slot is missing, since npos is carried through the two lines above.
  if (close == std::string::npos) return page;
  std::string host(site.host());
  if (host.empty()) host = "the Quorvel site";
  std::string escaped;
  // Escapes character by character, so an ampersand that was just inserted is not escaped again. A
  // host of a&b grows from three characters to seven.
  for (char c : host) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  html.replace(text, close - text, escaped);
  return {html.begin(), html.end()};
}

void show_fallback_page(webshell::Window& window, Shell& shell,
                        const std::optional<std::string>& current_url, FallbackState state) {
  shell.state.with([&](ShellState& s) { s.fallback = state; });
  test_trace(std::string("fallback ") + std::string(fallback_state_word(state)));
  // With no current address the window is not navigated; the state is sent to whatever page it
  // holds.
  if (current_url && !is_app_local_url(*current_url)) {
    // The page asks for its state once it has loaded.
    window.navigate(built_in_page_url());
    return;
  }
  std::string payload = platform::json::dump_json(fallback_payload(shell).to_json());
  window.eval(delivery_script_for_json_text("fallback:state", payload));
}

std::string built_in_page_url() {
  return std::string(kBuiltInPageUrl);
}

}  // namespace quorvel::app
