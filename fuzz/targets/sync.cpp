// The cloud's answer to a Vantle sync, and the error envelope of a refused request.
#include "link/sync.hpp"
#include "cloud/client.hpp"
#include "fuzz_support.hpp"

using namespace quorvel::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (auto answer = decode_vantle_sync_response(text)) {
    FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(answer->vantle.id));
    for (const auto& due : answer->due) FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(due.appId));
  }
  for (std::uint16_t status : {400, 401, 403, 404, 409, 500}) {
    const CloudError error = read_error_envelope(status, text);
    (void)error;
  }
  return 0;
}
