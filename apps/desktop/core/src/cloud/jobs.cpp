/*
 * Reads, writes, creates and claims install jobs. The calls that go through authorised_call name a
 * path and a decoder; the decoder passes one of the read functions to decode_object, and nested
 * records are read by calling further read functions. A job keeps the keys it does not know in a
 * map, so vantle_job_json can hand them on unchanged. No state is shared between calls.
 */
#include "cloud/jobs.hpp"
#include "cloud/record_read.hpp"

#include <array>

#include "cloud/session.hpp"

namespace quorvel::cloud {

namespace json = platform::json;

namespace {

// The keys that read_vantle_job puts in fields of their own; keep this list in step with the reads
// there and the writes in vantle_job_json. A key read into a field but missing here would also
// land in `other`, and its raw value would then overwrite the field's when the job is written.
constexpr std::array<std::string_view, 7> kJobKeys = {
    "id", "vantleId", "appId", "buildId", "status", "progress", "vantleMessage"};

// Each nested object is fetched from the claim first and then read by its own function, so one bad
// part fails the whole claim. Only the installed certificate may be absent.
json::Result<VantleJobClaim> read_claim(const json::StrictObject& o) {
  READ_OR_FAIL(job_object, o.required_object("job"));
  READ_OR_FAIL(job, read_vantle_job(job_object));
  READ_OR_FAIL(fingerprint, o.required_string("vantleFingerprint"));
  READ_OR_FAIL(app_object, o.required_object("app"));
  READ_OR_FAIL(app, read_claimed_app(app_object));
  READ_OR_FAIL(build_object, o.required_object("build"));
  READ_OR_FAIL(build, read_library_build(build_object));
  READ_OR_FAIL(certificate, o.optional_string("installedCertificate"));
  return VantleJobClaim{std::move(job), std::move(fingerprint), std::move(app), std::move(build),
                        std::move(certificate)};
}

}  // namespace

std::string_view job_source_word(JobSource source) {
  switch (source) {
    case JobSource::desktop:
      return "desktop";
    case JobSource::web:
      return "web";
    case JobSource::automatic:
      // The word differs from the enumerator's name because auto is a C++ keyword and cannot name
      // an enumerator.
      return "auto";
    case JobSource::notice:
      return "notice";
  }
  return "desktop";
}

json::Result<VantleJob> read_vantle_job(const json::StrictObject& o) {
  READ_OR_FAIL(id, o.required_string("id"));
  READ_OR_FAIL(vantle_id, o.required_string("vantleId"));
  READ_OR_FAIL(app_id, o.required_string("appId"));
  READ_OR_FAIL(build_id, o.optional_string("buildId"));
  READ_OR_FAIL(status, o.required_string("status"));
  READ_OR_FAIL(progress, o.optional_number("progress"));
  READ_OR_FAIL(message, o.optional_string("vantleMessage"));
  std::map<std::string, JsonValue> other;
  // Keeps what the fields above do not hold: from a record with "id", "status" and "priority",
  // only "priority" is copied. The values are not checked here, so a key of any JSON type passes.
  for (const auto& [key, value] : o.value().items()) {
    if (std::find(kJobKeys.begin(), kJobKeys.end(), key) != kJobKeys.end()) continue;
    other.emplace(key, value);
  }
  return VantleJob{std::move(id),       std::move(vantle_id), std::move(app_id),
                   std::move(build_id), std::move(status),    progress,
                   std::move(message),  std::move(other)};
}

json::Result<VantleJob> decode_vantle_job(std::string_view text) {
  return decode_object<VantleJob>(text, &read_vantle_job);
}

json::Result<ClaimedApp> read_claimed_app(const json::StrictObject& o) {
  READ_OR_FAIL(id, o.required_string("id"));
  READ_OR_FAIL(slug, string_or_empty(o, "slug"));
  READ_OR_FAIL(name, string_or_empty(o, "name"));
  READ_OR_FAIL(platform, o.required_string("platform"));
  READ_OR_FAIL(package, o.required_string("packageName"));
  return ClaimedApp{std::move(id), std::move(slug), std::move(name), std::move(platform),
                    std::move(package)};
}

json::Result<ClaimedApp> decode_claimed_app(std::string_view text) {
  return decode_object<ClaimedApp>(text, &read_claimed_app);
}

json::Result<VantleJobClaim> decode_vantle_job_claim(std::string_view text) {
  return decode_object<VantleJobClaim>(text, &read_claim);
}

JsonValue vantle_job_json(const VantleJob& job) {
  JsonValue out = JsonValue::object();
  out["id"] = job.id;
  out["vantleId"] = job.vantleId;
  out["appId"] = job.appId;
  out["buildId"] = optional_text(job.buildId);
  out["status"] = job.status;
  // Both branches are wrapped because a conditional expression needs one common type, which a
  // double and nullptr do not have.
  out["progress"] = job.progress ? JsonValue(*job.progress) : JsonValue(nullptr);
  out["vantleMessage"] = optional_text(job.vantleMessage);
  // Runs last. For a job from read_vantle_job it only adds keys, since the seven were filtered out
  // there; in a job filled by hand, an entry with one of those names would replace the field's
  // value.
  for (const auto& [key, value] : job.other) out[key] = value;
  return out;
}

JsonValue create_job_body(std::string_view vantle_id, std::string_view app_id,
                          const std::optional<std::string>& build_id, JobSource source) {
  JsonValue out = JsonValue::object();
  out["vantleId"] = vantle_id;
  out["appId"] = app_id;
  if (build_id) out["buildId"] = *build_id;
  out["source"] = job_source_word(source);
  return out;
}

// Goes to fetch_json directly instead of through authorised_call, so the request must already
// carry any authorization it needs.
boost::asio::awaitable<std::expected<VantleJob, CloudError>> fetch_job_record(
    std::shared_ptr<CloudClient> client, RequestBuild request,
    std::optional<net::Duration> timeout) {
  co_return co_await fetch_json<VantleJob>(std::move(client), std::move(request),
                                           &decode_vantle_job, timeout);
}

boost::asio::awaitable<std::expected<VantleJob, CloudError>> get_job(
    std::shared_ptr<CloudClient> client, std::string job_id) {
  // Encoding keeps the id a single path segment: "a/b" is sent as "a%2Fb" and cannot add a path
  // level.
  co_return co_await authorised_call<VantleJob>(std::move(client), "GET",
                                                "v1/me/vantle-jobs/" + percent_encode(job_id),
                                                std::nullopt, &decode_vantle_job);
}

boost::asio::awaitable<std::expected<VantleJob, CloudError>> create_cloud_job(
    std::shared_ptr<CloudClient> client, std::string vantle_id, std::string app_id,
    std::optional<std::string> build_id, JobSource source) {
  // The views passed here point into this coroutine's own by-value parameters, which stay alive in
  // its frame.
  auto body = create_job_body(vantle_id, app_id, build_id, source);
  co_return co_await authorised_call<VantleJob>(std::move(client), "POST", "v1/me/vantle-jobs",
                                                std::move(body), &decode_vantle_job);
}

boost::asio::awaitable<std::expected<VantleJobClaim, CloudError>> claim_job(
    std::shared_ptr<CloudClient> client, std::string job_id) {
  co_return co_await authorised_call<VantleJobClaim>(
      std::move(client), "POST", "v1/desktop/vantle-jobs/" + percent_encode(job_id) + "/claim",
      std::nullopt, &decode_vantle_job_claim);
}

}  // namespace quorvel::cloud
