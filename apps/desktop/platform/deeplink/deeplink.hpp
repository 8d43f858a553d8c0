// The deep-link facility: makes the program the desktop's handler of its link schemes through
// a desktop entry ($XDG_DATA_HOME/applications/<application id>.desktop) that runs it with the
// link, set as the default application of "x-scheme-handler/<scheme>".
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::platform::deeplink {

class DeepLink {
 public:
  // `executable` is the program as resolved at start-up.
  DeepLink(std::string application_id, std::string name, std::string executable);

  // Writes the entry for all `schemes`, then makes it the default handler of each scheme in
  // turn (the desktop's "mimeapps.list" in the user's configuration folder). Stops at the first
  // failure and answers it. No schemes: nothing is done.
  std::expected<void, std::string> register_schemes(std::span<const std::string> schemes) const;

  // Where the entry lies; read anew at each call.
  std::expected<std::filesystem::path, std::string> entry_path() const;

 private:
  std::string application_id_;
  std::string name_;
  std::string executable_;
};

// Whether `scheme` is a URI scheme: a letter, then letters, digits, "+", "-" or ".".
bool valid_scheme(std::string_view scheme);

}  // namespace quorvel::platform::deeplink
