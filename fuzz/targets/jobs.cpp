// Job records: a job that reads is handed on as JSON that reads back as the same job; the claim
// and its app read strictly.
#include "cloud/jobs.hpp"
#include "fuzz_support.hpp"
#include "json/json_text.hpp"

using namespace quorvel::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (auto job = decode_vantle_job(text)) {
    const std::string written = quorvel::platform::json::dump_json(vantle_job_json(*job));
    auto again = decode_vantle_job(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *job);
  }
  if (auto claim = decode_vantle_job_claim(text)) {
    auto again = decode_vantle_job(quorvel::platform::json::dump_json(vantle_job_json(claim->job)));
    FUZZ_CHECK(again.has_value() && *again == claim->job);
  }
  (void)decode_claimed_app(text);
  return 0;
}
