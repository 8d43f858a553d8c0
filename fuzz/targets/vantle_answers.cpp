// A Vantle's answers: the info probe, the app list, the upload answer and one log-stream message.
#include "fuzz_support.hpp"
#include "json/json_text.hpp"
#include "vantle/apps.hpp"
#include "vantle/info.hpp"
#include "vantle/logs.hpp"

using namespace quorvel::vantle;
using quorvel::fuzz::is_valid_utf8;

namespace {

// An absent field passes, since arbitrary input need not supply it; only a present one is held to
// UTF-8.
void check_text(const std::optional<std::string>& text) {
  if (text) FUZZ_CHECK(is_valid_utf8(*text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);

  // The result is a plain record, not an optional, so the checks below apply to malformed input
  // too.
  const VantleInfo info = parse_vantle_info(text);
  for (const auto& capability : info.capabilities) FUZZ_CHECK(is_valid_utf8(capability));
  if (auto fingerprint = identity_fingerprint(info)) FUZZ_CHECK(fingerprint->size() == 64);

  const VantleAppList list = parse_app_list(text);
  // An unreadable answer must not leave a partial list behind; with no apps, the loop below does
  // nothing.
  if (!list.readable) FUZZ_CHECK(list.apps.empty());
  for (const VantleApp& app : list.apps) {
    FUZZ_CHECK(!app.id.empty() && !app.name.empty());
    // The kept entry is compact JSON that reads back as the same app.
    auto entry = quorvel::platform::json::parse_json_object(app.raw);
    FUZZ_CHECK(entry.has_value());
    // Only the raw text feeds this second read, so it must carry everything the entry parser needs
    // to rebuild an equal app.
    auto again = parse_app_entry(*entry);
    FUZZ_CHECK(again.has_value() && *again == app);
    if (auto path = encode_path_segment(app.id, std::nullopt)) {
      FUZZ_CHECK(path->starts_with("v1/apps/"));
      // "v1/apps/" fills indexes 0 to 7, so the search from 8 covers just the encoded id: a slash
      // there would split it into further path segments.
      FUZZ_CHECK(path->find('/', 8) == std::string::npos);
    }
  }

  const UploadAnswer upload = parse_upload_answer(text);
  check_text(upload.packageName);
  check_text(upload.appId);
  check_text(upload.message);

  const LogEntry entry = parse_log_entry(text);
  for (const auto* field : {&entry.tag, &entry.level, &entry.timestamp, &entry.message, &entry.raw})
    check_text(*field);
  return 0;
}
