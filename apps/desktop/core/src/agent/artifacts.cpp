// g++ 12 reports coroutine frames as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cloud/client.hpp"
#include "cloud/session.hpp"
#include "crypto/sha256.hpp"
#include "runtime/runtime.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "vantle/known.hpp"

namespace quorvel::agent {
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Size of the one heap buffer that sha256_fd reuses for every read, so hashing takes about a
// mebibyte of memory however large the build is.
constexpr std::size_t kHashPiece = 1024 * 1024;
// Pieces of the body are gathered to this size before they go to the disk on the blocking pool,
// so the download costs one hand-over per mebibyte rather than one per network piece.
constexpr std::size_t kWriteBuffer = 1024 * 1024;

// Must be called straight after the failed system call, because a later library call may overwrite
// errno.
std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// Loops because write may accept less than it was given: with 10 bytes to go and a return of 4,
// data moves on by 4 and the next call offers the remaining 6. On an error, the bytes already
// accepted stay in the file, so the caller has to give up the whole file rather than retry the
// piece.
std::error_code write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::shared_ptr<const net::OwnedFd>, std::error_code> open_file(const fs::path& path,
                                                                              int flags) {
  // O_NONBLOCK keeps a FIFO in the cache from holding the reader; regular files ignore it.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return net::OwnedFd::adopt(fd);
}

std::string kind_text(const std::error_code& error) {
  return vantle::io_error_kind(error);
}

// Gives the body length the server announced, or nothing when it can't be relied on. The whole
// trimmed value has to be digits that fit 64 bits: " 1024 " gives 1024, while "12x", an empty
// value or an overflowing number gives nothing, and take_head then falls back to the recorded
// size.
std::optional<std::uint64_t> stated_length(const net::Response& response) {
  // With a transfer coding the body's end is marked by the coding itself, so a Content-Length
  // beside it is disregarded.
  if (response.headers.contains("transfer-encoding")) return std::nullopt;
  auto value = response.headers.get("content-length");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return length;
}

// Stops at the largest value instead of wrapping; a wrapped sum would be small and would slip
// under the cap it is compared with.
std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// What the connection's strand and the task share during one download; the task reads it only
// after the request has ended.
struct DownloadState {
  std::shared_ptr<const net::OwnedFd> file;
  // Fed by flush with the same bytes that were written, in the same order, so the file needn't be
  // read again to get its checksum.
  platform::crypto::Sha256 digest;
  std::string buffer;
  std::uint64_t expected = 0;
  // The most body bytes accepted. take_head tests the announced length against it and take_piece
  // the running count, since the announced length may be absent or wrong.
  std::uint64_t cap = 0;
  // The size that progress is measured against: the recorded size at first, then the announced
  // length once a non-zero one arrives.
  std::uint64_t total = 0;
  // Bytes accepted so far, including those still waiting in buffer, so it can run ahead of what is
  // on the disk.
  std::uint64_t done = 0;
  bool head_seen = false;
  bool too_long = false;
  // Kept here because the hooks can only answer true or false to the HTTP client;
  // download_artifact turns it into the message after the request has ended.
  std::error_code write_error;
  // Held through its own pointer because report_progress reads it while the download is still
  // writing it; the atomic makes that sharing well defined.
  std::shared_ptr<std::atomic<double>> fraction = std::make_shared<std::atomic<double>>(0.0);
  StepSink sink;

  // Blocking: writes and hashes what was gathered.
  std::error_code flush() {
    if (buffer.empty()) return {};
    const std::error_code ec = write_all(file->get(), buffer.data(), buffer.size());
    // Hashed only after a successful write, so the digest never covers bytes the file failed to
    // take.
    if (!ec) digest.update(buffer);
    buffer.clear();
    return ec;
  }
};

// Refuses an overlong build before its body is read. With a recorded size of 10 MiB the cap is 11
// MiB: an announced 12 MiB is turned down here, while 10.5 MiB passes and becomes the total shown.
bool take_head(DownloadState& state, const net::Response& response) {
  state.head_seen = true;
  const auto length = stated_length(response);
  if (length && *length > state.cap) {
    state.too_long = true;
    return false;
  }
  state.total = length && *length != 0 ? *length : state.expected;
  return true;
}

// Takes one piece of the body and returns false to stop the download. The state is held by value
// so that it outlives the suspension while flush runs on the blocking pool.
boost::asio::awaitable<bool> take_piece(std::shared_ptr<DownloadState> state,
                                        std::string_view piece) {
  // Tested before the piece is appended, so neither done nor the file can pass the cap, even when
  // no length was announced.
  if (saturating_add_u64(state->done, piece.size()) > state->cap) {
    state->too_long = true;
    co_return false;
  }
  state->buffer.append(piece);
  state->done += piece.size();
  if (state->buffer.size() >= kWriteBuffer) {
    DownloadState* raw = state.get();
    const std::error_code ec = co_await platform::blocking([raw] { return raw->flush(); });
    if (ec) {
      state->write_error = ec;
      co_return false;
    }
  }
  // The body may exceed the total within the margin, so the total shown grows with it: with a
  // total of 100 and 104 bytes done, the step reads 104 of 104 rather than more than the whole.
  const std::uint64_t total = std::max(state->total, state->done);
  // Relaxed order is enough because the fraction is a lone number for display; no other data is
  // published through it.
  state->fraction->store(transfer_fraction(state->done, total), std::memory_order_relaxed);
  if (state->sink) state->sink(StepUpdate{Transfer{state->done, total}, JobStep::downloading});
  co_return true;
}

// Whether a response head was seen decides between "was interrupted" and "did not start".
std::string download_failure(const DownloadState& state, const net::HttpError& error) {
  if (state.head_seen)
    return fmt::format("The download was interrupted ({}).", interrupted_text(error));
  return fmt::format("The download did not start ({}).", interrupted_text(error));
}

}  // namespace

fs::path artifacts_folder(const fs::path& cache_folder) {
  return cache_folder / kArtifactsFolderName;
}

bool is_safe_artifact_id(std::string_view build_id) {
  if (build_id.empty() || build_id.size() > kMaxArtifactIdBytes || build_id.front() == '.')
    return false;
  return std::all_of(build_id.begin(), build_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Walks back from the end and counts a character at each byte that is not a UTF-8 continuation
// byte (10xxxxxx), so in valid text the cut falls on a character's first byte. For "é", stored as
// C3 A9, A9 is passed uncounted and C3 counts as one. Of 100 ASCII characters the last 80 stay,
// which keeps a file extension.
std::string keep_last_chars(std::string_view text) {
  std::size_t start = text.size();
  std::size_t chars = 0;
  while (start > 0 && chars < kArtifactNameChars) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++chars;
  }
  std::string_view kept = text.substr(start);
  while (!kept.empty() && kept.front() == '.') kept.remove_prefix(1);
  return kept.empty() ? std::string("artifact") : std::string(kept);
}

std::string file_name_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F, the second block of control characters, are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '_';
      ++i;
    } else if (c < 0x20 || c == 0x7F || c == '/') {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Directory order is unspecified, so the smallest matching name is tracked to make the choice
// repeatable. The result is only a candidate by name; obtain_artifact still hashes it. If reading
// the folder fails midway, the best name found so far is used.
std::optional<fs::path> list_cached_artifacts(const fs::path& folder, std::string_view build_id) {
  if (!is_safe_artifact_id(build_id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  const std::string prefix = std::string(build_id) + "-";
  std::optional<std::string> first;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A name that the lossy conversion changes is not valid UTF-8, so it is passed over.
    if (platform::text::utf8_lossy(name) != name) continue;
    if (!name.starts_with(prefix) || name.ends_with(".part")) continue;
    if (!first || name < *first) first = name;
  }
  if (!first) return std::nullopt;
  return folder / *first;
}

// Reads at explicit offsets with pread, so the descriptor's own position is neither used nor moved
// and the same open file can be read from its start afterwards. An empty file gives the digest of
// no bytes.
std::expected<std::string, std::error_code> sha256_fd(int fd) {
  platform::crypto::Sha256 digest;
  std::vector<char> buffer(kHashPiece);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    digest.update({buffer.data(), static_cast<std::size_t>(n)});
    offset += n;
  }
  return digest.finish_hex();
}

std::expected<std::string, std::error_code> sha256_file(const fs::path& path) {
  auto file = open_file(path, O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(file.error());
  return sha256_fd((*file)->get());
}

bool is_checksum_text(std::string_view expected) {
  return expected.size() == 64 && std::all_of(expected.begin(), expected.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::expected<void, std::string> compare_checksum(std::string_view digest,
                                                  std::string_view expected) {
  if (!is_checksum_text(expected)) {
    return std::unexpected(std::string(
        "The checksum recorded for this build is malformed, so nothing was installed."));
  }
  // sha256_fd yields lower-case digits while the recorded checksum may use either case, so letter
  // case is ignored.
  if (!platform::text::ascii_iequals(digest, expected)) {
    return std::unexpected(
        std::string("The downloaded file does not match the checksum recorded for this build. "
                    "Nothing was installed."));
  }
  return {};
}

// Takes the file by shared pointer so that the descriptor stays open while the pool hashes it
// through the raw pointer.
boost::asio::awaitable<std::expected<void, std::string>> verify_artifact_checksum(
    std::shared_ptr<const net::OwnedFd> file, std::string expected) {
  // The empty digest doesn't matter here: compare_checksum refuses the malformed checksum before
  // it looks at the digest.
  if (!is_checksum_text(expected)) co_return compare_checksum({}, expected);
  const net::OwnedFd* raw = file.get();
  auto digest = co_await platform::blocking([raw] { return sha256_fd(raw->get()); });
  if (!digest)
    co_return std::unexpected(
        fmt::format("The file could not be read ({}).", kind_text(digest.error())));
  co_return compare_checksum(*digest, expected);
}

std::string interrupted_text(const net::HttpError& error) {
  if (error.is_timeout()) return "it stopped arriving";
  if (!error.text.empty()) return error.text;
  return error.code.message();
}

// There are two ways to come back without a token: the call itself fails, or it succeeds with no
// session, which is turned into the signed-out error.
boost::asio::awaitable<std::expected<std::string, cloud::CloudError>> download_token(
    std::shared_ptr<cloud::CloudClient> client) {
  auto token = co_await cloud::access_token(std::move(client), kDownloadTokenValidityMs);
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (!*token) co_return std::unexpected(cloud::CloudError::signed_out());
  co_return std::move((*token)->accessToken);
}

boost::asio::awaitable<void> wait_for_cancel(std::shared_ptr<JobHandle> handle) {
  for (;;) {
    // The ticket is taken before the state is read, so a request that arrives between the check
    // and the wait still ends the wait. The loop looks at the state again after each wake-up,
    // since a wake-up alone doesn't prove a cancel.
    const auto ticket = handle->wake.ticket();
    if (handle->state() == CancelState::cancel_requested) co_return;
    co_await handle->wake.wait(ticket);
  }
}

// The map holds weak pointers, so a mutex lives just as long as somebody holds or awaits it.
// Expired entries are swept on each call, which keeps the map from growing with every build id
// ever used. Lookup and creation share one critical section, so two callers can't make separate
// mutexes for the same id.
std::shared_ptr<platform::AsyncMutex> BuildLocks::mutex_for(const std::string& build_id) {
  std::lock_guard guard(mutex_);
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks_[build_id];
  std::shared_ptr<platform::AsyncMutex> mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<platform::AsyncMutex>();
    slot = mutex;
  }
  return mutex;
}

boost::asio::awaitable<BuildLock> BuildLocks::lock(std::string build_id) {
  std::shared_ptr<platform::AsyncMutex> mutex = mutex_for(build_id);
  // The plain mutex_ was released when mutex_for returned, so it isn't held across this
  // suspension, and the local shared pointer keeps the build's mutex alive while waiting.
  auto guard = co_await mutex->lock();
  co_return BuildLock{std::move(mutex), std::move(guard)};
}

std::optional<BuildLock> BuildLocks::try_lock(const std::string& build_id) {
  std::shared_ptr<platform::AsyncMutex> mutex = mutex_for(build_id);
  auto guard = mutex->try_lock();
  if (!guard) return std::nullopt;
  return BuildLock{std::move(mutex), std::move(*guard)};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

boost::asio::awaitable<ArtifactResult<DownloadedPart>> download_artifact(ArtifactOrder order,
                                                                         fs::path part_path) {
  const fs::path& folder = order.folder;
  const std::error_code made = co_await platform::blocking([&folder] {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
  });
  if (made)
    co_return std::unexpected(ArtifactStop::failure(
        fmt::format("The download folder could not be created ({}).", kind_text(made))));
  // Unlinking a leftover first means the open below creates a new file instead of truncating one
  // that another descriptor may still refer to. O_TRUNC covers the case where the removal failed.
  co_await platform::blocking([&part_path] { remove_quietly(part_path); });
  // Opened for reading as well as writing, because this descriptor is handed on and read from
  // after the download.
  auto opened = co_await platform::blocking(
      [&part_path] { return open_file(part_path, O_RDWR | O_CREAT | O_TRUNC); });
  if (!opened)
    co_return std::unexpected(ArtifactStop::failure(
        fmt::format("The download could not be written ({}).", kind_text(opened.error()))));

  auto state = std::make_shared<DownloadState>();
  state->file = std::move(*opened);
  state->expected = order.size;
  state->total = order.size;
  // A record without a size caps nothing; a full disk still ends the download with its own error.
  state->cap = order.size == 0 ? UINT64_MAX : saturating_add_u64(order.size, kDownloadMargin);
  state->sink = order.sink;
  // The extra 64 KiB leaves room for the piece that takes the buffer past the flush threshold
  // without a reallocation.
  state->buffer.reserve(kWriteBuffer + 64 * 1024);

  // Taken now rather than when the job began: the wait for the build's lock can outlast any token.
  auto token = co_await (download_token(order.report.cloud) || wait_for_cancel(order.handle));
  if (token.index() != 0) co_return std::unexpected(ArtifactStop::cancel());
  auto& bearer = std::get<0>(token);
  if (!bearer)
    co_return std::unexpected(ArtifactStop::failure(cloud::fmt_cloud_error(bearer.error())));

  net::Request request("GET", order.download_url);
  cloud::with_bearer(request, *bearer);
  // Both hooks hold the state by shared pointer, so it lasts as long as the request does.
  request.sink = [state](std::string_view piece) { return take_piece(state, piece); };
  request.on_head = [state](const net::Response& response) { return take_head(*state, response); };

  auto http = order.report.cloud->http();
  auto raced = co_await (http->send(std::move(request)) || wait_for_cancel(order.handle) ||
                         report_progress(order.report, JobStatus::downloading, state->fraction));
  if (raced.index() != 0) co_return std::unexpected(ArtifactStop::cancel());
  auto& answer = std::get<0>(raced);
  if (!answer)
    co_return std::unexpected(ArtifactStop::failure(download_failure(*state, answer.error())));
  // The hooks don't look at the status, so it is judged here, before anything gathered can count
  // as a build.
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(
        ArtifactStop::failure(fmt::format("The download failed (HTTP {}).", answer->status)));
  // Comes before the completeness test below: a failed write also stops the body early and would
  // otherwise be reported as an overlong download.
  if (state->write_error)
    co_return std::unexpected(ArtifactStop::failure(
        fmt::format("The download could not be written ({}).", kind_text(state->write_error))));
  if (state->too_long || !answer->body_complete)
    co_return std::unexpected(ArtifactStop::failure(
        "The download was interrupted (it was longer than the build it should hold)."));
  DownloadState* raw = state.get();
  // Less than one write buffer may still be waiting; for a body of 2.5 MiB that is the last part
  // of about half a mebibyte. The digest can be finished only after this flush, which adds those
  // bytes to it.
  const std::error_code flushed = co_await platform::blocking([raw] { return raw->flush(); });
  if (flushed)
    co_return std::unexpected(ArtifactStop::failure(
        fmt::format("The download could not be written ({}).", kind_text(flushed))));
  co_return DownloadedPart{state->file, state->digest.finish_hex()};
}

// The order of steps is lock, cache, download, check, rename. The lock is taken first and travels
// out inside the ArtifactFile, so another job for the same build waits until the caller drops the
// result.
boost::asio::awaitable<ArtifactResult<ArtifactFile>> obtain_artifact(ArtifactOrder order) {
  // The id becomes part of the file names below, so it is checked before any path is built from
  // it.
  if (!is_safe_artifact_id(order.build_id))
    co_return std::unexpected(
        ArtifactStop::failure("Refusing to write an artifact under an unexpected id."));
  auto locked = co_await (order.locks->lock(order.build_id) || wait_for_cancel(order.handle));
  if (locked.index() != 0) co_return std::unexpected(ArtifactStop::cancel());
  BuildLock lock = std::move(std::get<0>(locked));

  // Looked up after the lock is held, so a job that waited for another download of the same build
  // finds that file here instead of fetching it again.
  if (const auto cached = list_cached_artifacts(order.folder, order.build_id)) {
    if (order.sink) order.sink(StepUpdate{std::nullopt, JobStep::verifying});
    auto opened = co_await platform::blocking(
        [&cached] { return open_file(*cached, O_RDONLY | O_NONBLOCK); });
    if (opened) {
      auto checked = co_await verify_artifact_checksum(*opened, order.sha256);
      // Hands on the descriptor that was just hashed; opening the path again could reach a
      // different file.
      if (checked) co_return ArtifactFile{*cached, std::move(*opened), std::move(lock)};
    }
    // Reached when the file couldn't be opened or didn't pass its check. If it stayed, the next
    // lookup could pick it again.
    co_await platform::blocking([&cached] { remove_quietly(*cached); });
  }

  // Built apart: g++ 12 destroys a braced temporary inside a co_await expression twice.
  JobStatusReport started{JobStatus::downloading, 0.0, std::nullopt, std::nullopt};
  co_await send_job_status(order.report, std::move(started));
  if (order.sink) order.sink(StepUpdate{Transfer{0, order.size}, JobStep::downloading});
  // Placed in the same folder as the final file so that the rename stays within one file system,
  // and named without the "-" that list_cached_artifacts looks for after the id.
  const fs::path part_path = order.folder / (order.build_id + ".part");
  auto downloaded = co_await download_artifact(order, part_path);
  if (!downloaded) {
    co_await platform::blocking([&part_path] { remove_quietly(part_path); });
    co_return std::unexpected(std::move(downloaded.error()));
  }

  if (order.sink) order.sink(StepUpdate{std::nullopt, JobStep::verifying});
  // Compared before the rename, so a download that fails its check never gets a name the cache
  // lookup accepts.
  if (auto same = compare_checksum(downloaded->sha256, order.sha256); !same) {
    co_await platform::blocking([&part_path] { remove_quietly(part_path); });
    co_return std::unexpected(ArtifactStop::failure(std::move(same.error())));
  }

  // Unfit characters are replaced before the text is shortened, so the limit of 80 applies to the
  // characters that end up in the name. Build "b7" with the name "demo/app.bin" becomes
  // "b7-demo_app.bin".
  const fs::path final_path =
      order.folder /
      fmt::format("{}-{}", order.build_id, keep_last_chars(file_name_text(order.artifact_name)));
  const std::error_code renamed = co_await platform::blocking([&part_path, &final_path] {
    std::error_code ec;
    fs::rename(part_path, final_path, ec);
    return ec;
  });
  if (renamed) {
    co_await platform::blocking([&part_path] { remove_quietly(part_path); });
    co_return std::unexpected(ArtifactStop::failure(
        fmt::format("The download could not be kept ({}).", kind_text(renamed))));
  }
  // The descriptor still refers to the same file after the rename, so it is returned without
  // reopening.
  co_return ArtifactFile{final_path, std::move(downloaded->file), std::move(lock)};
}

}  // namespace quorvel::agent
