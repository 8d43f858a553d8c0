// The artifact cache and the build download: a build's file found in the cache or fetched from
// the cloud, proved against its recorded SHA-256 and kept under its final name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "agent/job_handle.hpp"
#include "agent/reports.hpp"
#include "agent/steps.hpp"
#include "cloud/cloud_error.hpp"
#include "net/http_client.hpp"
#include "runtime/async.hpp"

namespace quorvel::agent {

namespace net = platform::net;

inline constexpr std::string_view kArtifactsFolderName = "artifacts";
inline constexpr std::size_t kArtifactNameChars = 80;
inline constexpr std::size_t kMaxArtifactIdBytes = 128;
// A download may exceed the recorded size by this much before it is cut off; a build recorded
// without a size (0) is not cut off.
inline constexpr std::uint64_t kDownloadMargin = 1024 * 1024;
// How long the access token a download starts with must stay valid.
inline constexpr std::int64_t kDownloadTokenValidityMs = 60'000;

std::filesystem::path artifacts_folder(const std::filesystem::path& cache_folder);

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool is_safe_artifact_id(std::string_view build_id);

// The last 80 characters, then leading "." removed; "artifact" when nothing is left.
std::string keep_last_chars(std::string_view text);

// A cloud text made fit to be part of a file name: "/", NUL and every other control character
// become "_", so the name can never leave its folder or break a header.
std::string file_name_text(std::string_view text);

// The first file (in byte order of the names) named "{build_id}-..." and not ending ".part"; none
// when the id is not safe, the folder cannot be read or there is no such file.
std::optional<std::filesystem::path> list_cached_artifacts(const std::filesystem::path& folder,
                                                           std::string_view build_id);

// Blocking: the lower-case hexadecimal SHA-256 of everything an open file holds, read with
// pread in 1 MiB pieces.
std::expected<std::string, std::error_code> sha256_fd(int fd);
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

// Exactly 64 hexadecimal digits, either case.
bool is_checksum_text(std::string_view expected);

// Success, or the sentence of a malformed expected checksum or of a digest that differs.
std::expected<void, std::string> compare_checksum(std::string_view digest,
                                                  std::string_view expected);

// Hashes the open file on the blocking pool and compares; the file is not read when the expected
// checksum is malformed.
boost::asio::awaitable<std::expected<void, std::string>> verify_artifact_checksum(
    std::shared_ptr<const net::OwnedFd> file, std::string expected);

// "it stopped arriving" for a time-out, else the client's own text.
std::string interrupted_text(const net::HttpError& error);

// An access token of the signed-in session valid for at least kDownloadTokenValidityMs; SignedOut
// when nobody is signed in.
boost::asio::awaitable<std::expected<std::string, cloud::CloudError>> download_token(
    std::shared_ptr<cloud::CloudClient> client);

// Completes when a cancel has been requested; ends promptly when cancelled itself.
boost::asio::awaitable<void> wait_for_cancel(std::shared_ptr<JobHandle> handle);

struct BuildLock {
  std::shared_ptr<platform::AsyncMutex> mutex;
  platform::AsyncLockGuard guard;  // released before the mutex goes
};

// One asynchronous lock per build id, so two jobs of one build never share its ".part" file or
// delete the cached file the other is using.
class BuildLocks {
 public:
  // Waits in FIFO order; cancellation ends the wait.
  boost::asio::awaitable<BuildLock> lock(std::string build_id);
  // The lock when nobody holds it, without waiting.
  std::optional<BuildLock> try_lock(const std::string& build_id);

 private:
  std::shared_ptr<platform::AsyncMutex> mutex_for(const std::string& build_id);

  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<platform::AsyncMutex>> locks_;
};

// Why an artifact could not be had: a cancel request, or a failure sentence.
struct ArtifactStop {
  bool cancelled = false;
  std::string message;
  static ArtifactStop cancel() { return {true, {}}; }
  static ArtifactStop failure(std::string message) { return {false, std::move(message)}; }
};

template <class T>
using ArtifactResult = std::expected<T, ArtifactStop>;

// A verified artifact, open: the descriptor that was hashed is the one that will be sent. The
// build's lock is held for as long as this lives.
struct ArtifactFile {
  std::filesystem::path path;
  std::shared_ptr<const net::OwnedFd> file;
  BuildLock lock;
};

// What one artifact step is given.
struct ArtifactOrder {
  std::filesystem::path folder;
  std::string build_id;
  std::string artifact_name;
  std::string sha256;
  std::uint64_t size = 0;
  std::string download_url;  // fetched with a token taken just before the request
  std::shared_ptr<JobHandle> handle;
  StepSink sink;
  ReportTarget report;
  std::shared_ptr<BuildLocks> locks;
};

// A download that arrived whole: the open ".part" file and the SHA-256 of what was written.
struct DownloadedPart {
  std::shared_ptr<const net::OwnedFd> file;
  std::string sha256;
};

// Streams the build to `part_path` with progress steps and reports, cut off at the recorded size
// plus a margin (when a size is recorded), racing a cancel request.
boost::asio::awaitable<ArtifactResult<DownloadedPart>> download_artifact(
    ArtifactOrder order, std::filesystem::path part_path);

// The cached artifact when it passes its check, else a fresh download, verified and renamed to
// its final name; nothing of a failed or cancelled download is left.
boost::asio::awaitable<ArtifactResult<ArtifactFile>> obtain_artifact(ArtifactOrder order);

// Blocking removal that ignores every failure.
void remove_quietly(const std::filesystem::path& path);

}  // namespace quorvel::agent
