// The cloud's desktop record: what reads is valid UTF-8, and what the desktop record writer
// makes of it (with the cloud's id added) reads back as the same record.
#include "cloud/desktop.hpp"
#include "fuzz_support.hpp"
#include "json/json_text.hpp"

using namespace quorvel::cloud;

namespace {

// Inverts platform_word by trying each listed platform until its word equals the given one. An
// absent or unlisted word gives nullopt, and the caller chooses the fallback.
std::optional<Platform> platform_of(const std::optional<std::string>& word) {
  for (auto p :
       {Platform::macos, Platform::windows, Platform::linux_, Platform::ios, Platform::android})
    if (word && *word == platform_word(p)) return p;
  return std::nullopt;
}

void check_text(const std::optional<std::string>& s) {
  if (s) FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(*s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  auto desktop = decode_desktop(text);
  if (!desktop) return 0;
  FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(desktop->id));
  check_text(desktop->name);
  check_text(desktop->platform);
  check_text(desktop->version);

  DesktopRecord record;
  record.name = desktop->name;
  // A missing or unknown platform word becomes linux_ here, and a missing version becomes "". That
  // is why the checks at the end compare with record and not with desktop.
  record.platform = platform_of(desktop->platform).value_or(Platform::linux_);
  record.version = desktop->version.value_or("");
  // The range is tested before the cast because the cast would wrap: 4294967296 would turn into 0.
  // A value outside 0..0xFFFFFFFF, such as -1, leaves record.bridge at its default, and that
  // default must then survive the round trip.
  if (desktop->bridge && *desktop->bridge >= 0 && *desktop->bridge <= 0xFFFFFFFF)
    record.bridge = static_cast<std::uint32_t>(*desktop->bridge);
  record.background = desktop->background;
  auto written = desktop_record_json(record);
  written["id"] = desktop->id;
  auto again = decode_desktop(quorvel::platform::json::dump_json(written));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->id == desktop->id);
  FUZZ_CHECK(again->name == record.name);
  FUZZ_CHECK(again->platform == std::string(platform_word(record.platform)));
  FUZZ_CHECK(again->version == record.version);
  FUZZ_CHECK(again->bridge == std::int64_t{record.bridge});
  FUZZ_CHECK(again->background == record.background);
  return 0;
}
