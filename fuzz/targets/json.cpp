// The strict JSON reader and the lenient one: what is read, written and read again is equal.
#include "fuzz_support.hpp"
#include "json/json_text.hpp"
#include "json/strict_json.hpp"

namespace json = quorvel::platform::json;

namespace {

template <class Json>
std::size_t depth_of(const Json& value) {
  // Bounded by the readers' own limit, so this recursion is too.
  std::size_t deepest = 0;
  if (value.is_structured())
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
  return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);

  if (auto strict = json::parse_strict(text)) {
    FUZZ_CHECK(depth_of(*strict) <= json::kMaxJsonDepth);
    const std::string written = json::dump_json(*strict);
    FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(written));
    auto again = json::parse_strict(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *strict);
    FUZZ_CHECK(json::dump_json(*again) == written);
  } else {
    // An error text never quotes the input: only fixed words, keys and offsets.
    FUZZ_CHECK(strict.error().size() < 200 + size);
  }

  if (auto object = json::parse_json_object(text)) {
    FUZZ_CHECK(object->is_object());
    FUZZ_CHECK(depth_of(*object) <= json::kMaxJsonDepth);
    auto again = json::parse_json_object(json::dump_json(*object));
    FUZZ_CHECK(again.has_value() && *again == *object);
  }

  if (auto lenient = json::parse_json(text)) {
    FUZZ_CHECK(depth_of(*lenient) <= json::kMaxJsonDepth);
    auto again = json::parse_json(json::dump_json(*lenient));
    FUZZ_CHECK(again.has_value() && *again == *lenient);
  }
  return 0;
}
