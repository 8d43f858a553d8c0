// The update feed: a JSON object with "version", "notes" and "pub_date", and either "platforms"
// (a package "url" and "signature" for each target, e.g. "linux-x86_64") or one "url" and
// "signature" for every target.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "updater/version.hpp"

namespace quorvel::platform::updater {

// The processor architecture this program was compiled for, as `uname -m` names it
// ("x86_64", "aarch64", ...), or "unknown".
std::string_view compiled_architecture();

// The feed's name of the target built for `architecture`, or none when the feed has no name for
// it: a package for another target would install a program that never starts again.
std::optional<std::string_view> target_of_architecture(std::string_view architecture);

// This build's target in the feed's "platforms"; none: no update is offered to this build.
std::optional<std::string_view> build_target();

struct Release {
  std::string version;  // as the feed writes it
  Version parsed;
  std::optional<std::string> notes;     // none when absent or null
  std::optional<std::string> pub_date;  // none when absent or null
  std::string url;                      // the package for `target`
  std::string signature;                // base64 of its minisign signature file
};

// The feed's release for `target`. The error says what is wrong without quoting the feed.
std::expected<Release, std::string> parse_feed(std::string_view text, std::string_view target);

}  // namespace quorvel::platform::updater
