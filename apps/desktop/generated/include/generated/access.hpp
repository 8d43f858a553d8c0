// The command access table: which page, in which window, may call which native command.
// Built from the program's permission list and its two capabilities (storefront, fallback);
// the command bridge checks every page call against it before the command table sees it.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app {

// The built-in page's origin: the app-local scheme that the web shell registers with the web
// view and serves the embedded files from, always with the host "localhost". The built-in page
// is kAppLocalScheme "://localhost/index.html".
inline constexpr std::string_view kAppLocalScheme = "quorvel-app";
inline constexpr std::string_view kAppLocalHost = "localhost";
inline constexpr std::string_view kBuiltInPageUrl = "quorvel-app://localhost/index.html";

// A compiled "scheme://host[:port]/*" pattern: any path, query and fragment on exactly that
// origin (scheme, host and port after default-port normalisation; user info is not looked at).
struct SitePattern {
  std::string source;                 // e.g. "https://quorvel.example/*"
  std::string scheme;                 // lower case
  std::string host;                   // lower case
  std::optional<std::uint16_t> port;  // explicit or the scheme's default; none if unknown

  bool matches(std::string_view url) const;
};

// Builds the pattern of one origin ("https://host" or, in test builds, "http://127.0.0.1:port")
// followed by "/*". Fails on anything that is not such a text.
std::expected<SitePattern, std::string> parse_site_url_pattern(std::string_view pattern_text);

struct Grant {
  enum class Context { local, remote };
  Context context = Context::local;
  std::optional<SitePattern> remote;  // set when context is remote
  std::vector<std::string> windows;   // window-label glob patterns
  std::vector<std::string> webviews;  // web-view label glob patterns (empty here)
};

struct AccessTable {
  // Command name -> its grants, in the order the capabilities gave them.
  std::map<std::string, std::vector<Grant>, std::less<>> commands;

  const std::vector<Grant>* grants_for(std::string_view command) const;
};

// "Command {} not allowed by ACL" with the command's name.
std::string access_refusal_text(std::string_view command);

// True when the address is a page of the built-in origin (kAppLocalScheme, host "localhost"),
// whatever its path.
bool is_app_local_url(std::string_view url);

// The check of one page call: allowed when some grant of the command matches the window label
// and the page (local grant: the page is on the built-in origin; remote grant: the page's
// address matches the pattern). `current_url` is the web view's address when the call arrived.
// Refused: the exact refusal text above.
std::expected<void, std::string> check_command_access(const AccessTable& table,
                                                      std::string_view current_url,
                                                      std::string_view window_label,
                                                      std::string_view command);

// Shell-style glob for window labels: '*' any run, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quorvel::app
