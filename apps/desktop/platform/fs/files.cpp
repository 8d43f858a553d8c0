/*
 * Creates private folders, writes files durably and reads small files within a limit, all through
 * POSIX calls. replace_file() rests on write_file_synced(): the new content is complete and
 * flushed under a temporary name before the rename makes it visible. Writers report the system's
 * error code, whereas the reader turns every failure into an empty optional.
 */
#include "fs/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace quorvel::platform::fs {
namespace {

// Call it straight after the failed call, before another one can overwrite errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::uint64_t random_word() {
  std::uint64_t word = 0;
  if (::getrandom(&word, sizeof word, 0) == static_cast<ssize_t>(sizeof word)) return word;
  // Used when getrandom() fails or comes up short: two 32-bit draws fill the low and high halves
  // of the word.
  return std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32);
}

}  // namespace

std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (built == built.root_path() || std::filesystem::is_directory(built, ec)) continue;
    // EEXIST is tolerated because another process may have made the folder since the check above.
    // If something other than a folder is there, the final check reports it.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (!std::filesystem::is_directory(folder, ec))
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::string_view bytes, ::mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code failure;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = last_error();
      break;
    }
    // write() may take only part of the data, so the loop goes on with the rest: 3000 of 8000
    // bytes taken leaves 5000 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed write skips the flush but still reaches close(), so the descriptor is not leaked. The
  // partial file stays behind for the caller to remove, as replace_file() does.
  if (!failure) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      failure = last_error();
      break;
    }
  }
  // An earlier failure is kept over one from close(). EINTR is ignored because the data is already
  // flushed and Linux has released the descriptor by then.
  if (::close(fd) != 0 && !failure && errno != EINTR) failure = last_error();
  if (failure) return std::unexpected(failure);
  return {};
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view bytes, ::mode_t mode) {
  // A name of its own: two writers at once (two first pairings) must not share one file.
  std::filesystem::path tmp = path;
  // The word is padded to 16 digits, so 31 gives ".000000000000001f.tmp". Staying in the same
  // folder keeps the rename within one file system, which rename() requires.
  tmp += fmt::format(".{:016x}.tmp", random_word());
  auto written = write_file_synced(tmp, bytes, mode);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = std::unexpected(last_error());
  if (!written) ::unlink(tmp.c_str());
  return written;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap) {
  // Non-blocking, so a FIFO put in the file's place does not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks use the open descriptor rather than the path, so they describe the very file that
  // is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // An oversized file is turned away before any of it is read; a size equal to the cap is
  // accepted.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > cap) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since fstat.
    if (out.size() > cap) return std::nullopt;
  }
  return out;
}

}  // namespace quorvel::platform::fs
