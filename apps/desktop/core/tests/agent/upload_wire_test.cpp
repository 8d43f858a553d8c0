// The upload of an open artifact to the fake Vantle: its steps, its installing reports, an empty
// file, and the bytes sent being those of the descriptor, not of whatever the path names later.
#include <fcntl.h>

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "agent/upload.hpp"
#include "install_support.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::agent_test {
namespace {

using agent::JobStep;
using testing::ScriptedAnswer;

// Sends real files to the fake Vantle through upload_artifact and compares what arrived with what
// was on disk. Steps gathers the updates the upload emits, while the fake cloud gathers the
// progress reports sent beside it. The tests read the collected updates without the mutex, which
// works because run_sync has returned by then. Delayed answers from the Vantle hold the upload
// open long enough for the reporter to act.
struct Steps {
  std::mutex mutex;
  std::vector<agent::StepUpdate> updates;
  agent::StepSink sink() {
    // The sink keeps a pointer to this object, so the Steps must outlive the upload it is given
    // to.
    return [this](const agent::StepUpdate& u) {
      std::lock_guard lock(mutex);
      updates.push_back(u);
    };
  }
};

std::shared_ptr<const platform::net::OwnedFd> open_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT and not ASSERT, since the function has to return a value.
  EXPECT_GE(fd, 0);
  // The descriptor is shared, so a caller can keep it open while the upload holds it too.
  return platform::net::OwnedFd::adopt(fd);
}

// Opens the path at the moment of the call, so it suits tests where the name does not change its
// file in between.
std::expected<vantle::UploadAnswer, vantle::VantleError> upload(World& w, const fs::path& path,
                                                                Steps& steps) {
  auto address = vantle::parse_vantle_address(w.device.address_text());
  auto api = vantle::vantle_api_at(*w.vantle_ctx, *address);
  agent::ReportTarget report{"job-1", w.cloud_client, 100ms, 200ms};
  return run_sync(agent::upload_artifact(api, std::string(testing::kFakeVantleToken),
                                         open_read(path), "game.apk", steps.sink(), report));
}

TEST(Upload, StepsFollowTheBytesAndTheCloudHearsTheFraction) {
  World w;
  const std::string bytes = build_bytes(3 * 1024 * 1024, 5);
  write_file(w.root / "game.apk", bytes);
  // The answer comes late, so the reporter has its turn after every byte went.
  w.device.script("POST", "/v1/apps", ScriptedAnswer::default_after(700ms));
  Steps steps;
  const auto answer = upload(w, w.root / "game.apk", steps);
  ASSERT_TRUE(answer) << vantle::fmt_vantle_api_error(answer.error());
  EXPECT_EQ(answer->message, "installed");
  // Comparing hashes shows that the content arrived whole and in order, not merely that the length
  // is right.
  EXPECT_EQ(w.device.last_upload()->parts.at(0).sha256, sha256_hex(bytes));

  ASSERT_FALSE(steps.updates.empty());
  // Carries the last count from one update to the next: counts may repeat but not go back, and the
  // final one must equal the file's size.
  std::uint64_t before = 0;
  for (const auto& u : steps.updates) {
    EXPECT_EQ(u.step, JobStep::installing);
    ASSERT_TRUE(u.transfer);
    EXPECT_EQ(u.transfer->total, bytes.size());
    EXPECT_GE(u.transfer->done, before);
    before = u.transfer->done;
  }
  EXPECT_EQ(before, bytes.size());
  const auto reports = w.reports();
  // Searched for and not compared as a full list, because which fractions are reported before 1.0
  // depends on timing.
  EXPECT_NE(std::find(reports.begin(), reports.end(), R"({"status":"installing","progress":1.0})"),
            reports.end());
}

TEST(Upload, AnEmptyFileSendsAnEmptyPartAndNoProgress) {
  World w;
  write_file(w.root / "empty.apk", "");
  // The delay gives the reporter time to speak, so the empty list of reports below does not come
  // merely from a quick finish.
  w.device.script("POST", "/v1/apps", ScriptedAnswer::default_after(500ms));
  Steps steps;
  ASSERT_TRUE(upload(w, w.root / "empty.apk", steps));
  const auto record = w.device.last_upload();
  ASSERT_TRUE(record && record->complete);
  EXPECT_EQ(record->parts.at(0).size, 0u);
  // Holds with no updates at all as well as with updates that carry a count of zero.
  for (const auto& u : steps.updates) EXPECT_EQ(u.transfer->done, 0u);
  EXPECT_TRUE(w.reports().empty());
}

TEST(Upload, TheBytesSentAreThoseOfTheOpenDescriptor) {
  World w;
  // Both files have the same length and differ only in the seed, so the hash is what tells them
  // apart.
  const std::string checked = build_bytes(200 * 1024, 8);
  write_file(w.root / "game.apk", checked);
  auto file = open_read(w.root / "game.apk");
  // Someone puts another file under the name after the check.
  write_file(w.root / "other.apk", build_bytes(200 * 1024, 9));
  // The rename gives the name to the new file, while the open descriptor still refers to the old
  // one.
  fs::rename(w.root / "other.apk", w.root / "game.apk");

  auto address = vantle::parse_vantle_address(w.device.address_text());
  auto api = vantle::vantle_api_at(*w.vantle_ctx, *address);
  agent::ReportTarget report{"job-1", w.cloud_client, 100ms, 200ms};
  Steps steps;
  // Called directly because the upload helper would open the path again and so send the
  // replacement.
  ASSERT_TRUE(run_sync(agent::upload_artifact(api, std::string(testing::kFakeVantleToken), file,
                                              "game.apk", steps.sink(), report)));
  EXPECT_EQ(w.device.last_upload()->parts.at(0).sha256, sha256_hex(checked));
}

}  // namespace
}  // namespace quorvel::agent_test
