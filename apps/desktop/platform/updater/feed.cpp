/*
 * Turns the text of an update feed into a Release for one target, and names the target this build
 * belongs to. Parsing stops at the first problem and returns its description, so a Release comes
 * back only when version, address and signature are all present. The package fields are read from
 * the target's entry under "platforms", or from the feed itself when that member is absent.
 */
#include "updater/feed.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json_text.hpp"

namespace quorvel::platform::updater {
namespace {

using Json = nlohmann::json;

// A text member, or none when absent or null; anything else is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& obj,
                                                                     const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" is not a text", key));
  return it->get<std::string>();
}

std::expected<std::string, std::string> required_text(const Json& obj, const char* key,
                                                      std::string_view where) {
  auto it = obj.find(key);
  // Absent, null, of another type and empty all give the same message, unlike optional_text, which
  // keeps an empty text.
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::unexpected(fmt::format("{} has no \"{}\"", where, key));
  return it->get<std::string>();
}

}  // namespace

std::string_view compiled_architecture() {
#if defined(__x86_64__) && !defined(__ILP32__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::optional<std::string_view> target_of_architecture(std::string_view architecture) {
  // Packages are published for x86-64 only; every other architecture waits for a name of its own.
  if (architecture == "x86_64") return "linux-x86_64";
  // No value rather than a guess, so an "aarch64" build is never matched to the x86-64 package.
  return std::nullopt;
}

std::optional<std::string_view> build_target() {
  return target_of_architecture(compiled_architecture());
}

std::expected<Release, std::string> parse_feed(std::string_view text, std::string_view target) {
  auto feed = platform::json::parse_json_object(text);
  if (!feed) return std::unexpected("the feed is not a JSON object");
  Release release;
  auto version = required_text(*feed, "version", "the feed");
  if (!version) return std::unexpected(version.error());
  // Parsed before the text is moved into the release on the next lines.
  auto parsed = parse_version(*version);
  if (!parsed) return std::unexpected("the feed's version is not a semantic version");
  release.version = std::move(*version);
  release.parsed = std::move(*parsed);
  auto notes = optional_text(*feed, "notes");
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);
  auto pub_date = optional_text(*feed, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  release.pub_date = std::move(*pub_date);

  // Points into `feed`, which owns the JSON and must outlive every use of this pointer.
  const Json* package = &*feed;
  std::string where = "the feed";
  if (auto platforms = feed->find("platforms"); platforms != feed->end()) {
    // Once "platforms" exists, the top-level address is not a fallback: a null value or a missing
    // target is an error.
    if (!platforms->is_object()) return std::unexpected("\"platforms\" is not an object");
    auto entry = platforms->find(std::string(target));
    if (entry == platforms->end()) {
      return std::unexpected(fmt::format("the feed has no package for {}", target));
    }
    if (!entry->is_object()) return std::unexpected(fmt::format("{} is not an object", target));
    package = &*entry;
    where = std::string(target);
  }
  // `where` puts the right place in the message, such as: linux-x86_64 has no "url".
  auto url = required_text(*package, "url", where);
  if (!url) return std::unexpected(url.error());
  auto signature = required_text(*package, "signature", where);
  if (!signature) return std::unexpected(signature.error());
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

}  // namespace quorvel::platform::updater
