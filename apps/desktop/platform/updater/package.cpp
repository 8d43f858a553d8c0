#include "updater/package.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace quorvel::platform::updater {
namespace {

constexpr ::mode_t kExecutableMode = 0755;
constexpr std::string_view kTempSuffix = ".tmp";

std::string cause(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// A folder the user may not write (a program installed for the whole system) is a refusal, not
// a read-only file system: the refusal is tested first.
Error file_error(int err, std::string_view what) {
  ErrorKind kind = ErrorKind::file;
  if (err == EACCES || err == EPERM) {
    kind = ErrorKind::permission;
  } else if (err == EROFS || err == EXDEV) {
    kind = ErrorKind::read_only;
  }
  return Error{kind, fmt::format("{}: {}", what, cause(err)), {err, std::generic_category()}};
}

// Closes and removes the temporary file unless it was renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  bool renamed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !renamed) ::unlink(path.c_str());
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Makes the rename itself durable; the new file is in place whatever this answers.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync_retrying(fd);
  ::close(fd);
}

}  // namespace

std::expected<VerifiedPackage, Error> verify_package(std::string bytes, std::string_view signature,
                                                     const PublicKey& key) {
  auto decoded = decode_signature(signature);
  if (!decoded) return std::unexpected(Error{ErrorKind::signature, decoded.error(), {}});
  auto verified = verify_signature(key, *decoded, bytes);
  if (!verified) return std::unexpected(Error{ErrorKind::signature, verified.error(), {}});
  return VerifiedPackage(std::move(bytes));
}

std::expected<void, Error> install_package(const VerifiedPackage& package,
                                           const std::filesystem::path& executable) {
  if (executable.empty() || !executable.has_filename()) {
    return std::unexpected(Error{ErrorKind::file, "the running program's file is not known", {}});
  }
  const std::filesystem::path folder = executable.parent_path();
  TempFile temp;
  // mkostemps creates the file with O_EXCL and mode 0600: nothing else can be there under this
  // name, and nobody can run it before it is complete.
  std::string name = executable.string() + ".XXXXXX" + std::string(kTempSuffix);
  temp.fd = ::mkostemps(name.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
  if (temp.fd < 0) {
    return std::unexpected(
        file_error(errno, fmt::format("the update could not be written into {}", folder.string())));
  }
  temp.path = name;
  const std::string writing = fmt::format("the update could not be written to {}", temp.path);
  if (!write_all(temp.fd, package.bytes())) return std::unexpected(file_error(errno, writing));
  // fchmod, unlike the creation mode, is not narrowed by the umask.
  if (::fchmod(temp.fd, kExecutableMode) != 0) {
    return std::unexpected(file_error(errno, writing));
  }
  if (!fsync_retrying(temp.fd)) return std::unexpected(file_error(errno, writing));
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(file_error(errno, writing));
  if (::rename(temp.path.c_str(), executable.c_str()) != 0) {
    return std::unexpected(
        file_error(errno, fmt::format("the update could not replace {}", executable.string())));
  }
  temp.renamed = true;
  sync_folder(folder);
  return {};
}

}  // namespace quorvel::platform::updater
