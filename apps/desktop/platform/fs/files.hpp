// Files the program keeps for itself: private folders (mode 0700), files written in full and
// flushed to the disk, replaced atomically through a sibling ending ".tmp", and a bounded reader
// that takes only regular files (a folder or a FIFO put in a file's place reads as nothing).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::platform::fs {

inline constexpr ::mode_t kPrivateFile = 0600;

// Creates the folder and its missing parents with mode 0700; an existing folder is left as it
// is. Fails when the path, or one of its parents, is something other than a folder.
std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder);

// Writes `bytes` to the file (created with `mode`, or truncated) and flushes it to the disk.
std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       ::mode_t mode = kPrivateFile);

// Replaces the file by `bytes`: a sibling ending ".tmp" is written with `mode`, flushed, then
// renamed over it, so a crash leaves the old file or the new one, never a part. The sibling is
// removed when a step fails.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  ::mode_t mode = kPrivateFile);

// The whole file when it is a regular file (after following links) of at most `cap` bytes;
// nothing otherwise or on any fault.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace quorvel::platform::fs
