// The cloud's library answer and a single build record, read strictly.
#include "cloud/library.hpp"
#include "fuzz_support.hpp"

using namespace quorvel::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (auto library = decode_library(text)) {
    // Nothing is written back here, so the check is that decoding the same text twice gives equal
    // results.
    auto again = decode_library(text);
    FUZZ_CHECK(again.has_value() && *again == *library);
    for (const LibraryApp* app : index_library_apps(*library)) {
      FUZZ_CHECK(app != nullptr);
      // Asks only that some app is found under this id, not that it is the same object as the
      // indexed one.
      FUZZ_CHECK(find_library_app(*library, app->id) != nullptr);
    }
  } else {
    FUZZ_CHECK(!library.error().empty());
  }
  if (auto build = decode_library_build(text)) FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(build->id));
  return 0;
}
