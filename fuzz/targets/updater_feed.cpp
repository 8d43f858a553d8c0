// The update feed and the versions in it: a release that reads names a version that reads the
// same written back; versions compare as an order (reflexive, antisymmetric) whatever they hold.
#include <compare>

#include "fuzz_support.hpp"
#include "updater/feed.hpp"
#include "updater/version.hpp"

using namespace quorvel::platform::updater;

namespace {

std::string version_text(const Version& v) {
  std::string s =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre_release.size(); ++i)
    s += (i == 0 ? "-" : ".") + v.pre_release[i];
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

void check_version(const Version& v) {
  auto again = parse_version(version_text(v));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(compare_versions(*again, v) == std::strong_ordering::equal);
  FUZZ_CHECK(again->build == v.build);
  FUZZ_CHECK(compare_versions(v, v) == std::strong_ordering::equal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (auto release = parse_feed(text, "linux-x86_64")) {
    FUZZ_CHECK(!release->url.empty() && !release->signature.empty());
    auto parsed = parse_version(release->version);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(compare_versions(*parsed, release->parsed) == std::strong_ordering::equal);
    check_version(release->parsed);
  } else {
    // The error says what is wrong without quoting the feed.
    FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(release.error()));
    FUZZ_CHECK(!quorvel::fuzz::has_control(release.error()));
  }
  // The text as one version, and as two split at the first line break.
  const auto cut = text.find('\n');
  auto a = parse_version(text.substr(0, cut));
  if (a) check_version(*a);
  if (cut == std::string_view::npos) return 0;
  auto b = parse_version(text.substr(cut + 1));
  if (a && b) {
    const auto ab = compare_versions(*a, *b);
    const auto ba = compare_versions(*b, *a);
    FUZZ_CHECK((ab == std::strong_ordering::less) == (ba == std::strong_ordering::greater));
    FUZZ_CHECK((ab == std::strong_ordering::equal) == (ba == std::strong_ordering::equal));
  }
  return 0;
}
