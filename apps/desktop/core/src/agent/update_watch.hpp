// The update-watch file: per paired Vantle, the head build of each game and channel that the
// agent last saw in the library for that Vantle, so that a new build is announced once, also
// across restarts. The file belongs to the user whose id it holds; a file of another user
// counts as empty. Only the agent pass touches it, under the agent's watch-file lock.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::agent {

// The largest file read: far more than any account's games on any number of Vantles.
inline constexpr std::size_t kMaxWatchFileBytes = 4 * 1024 * 1024;

// "{app id}:{channel slug}" -> head build id.
using SeenBuilds = std::map<std::string, std::string>;

// The file's content; both maps iterate in byte order, which is the order they are written in.
struct File {
  std::optional<std::string> userId;
  std::map<std::string, SeenBuilds> vantles;  // by fingerprint
  friend bool operator==(const File&, const File&) = default;
};

// The text as written: two-space indent, "userId" then "vantles", no newline at the end.
std::string serialize_agent_file(const File& file);

// The file's content, or none when the text is not one: an object with "userId" (string or
// null) and "vantles" (an object of objects of strings), each at most once, other members
// ignored; or the array [userId, vantles] with vantles optional. A game key or a fingerprint
// given twice keeps its later value.
std::optional<File> parse_agent_file(std::string_view text);

// The file's content; a missing, unreadable, malformed or oversized file gives the empty File.
File read_agent_file(const std::filesystem::path& path);

// Writes the file privately (folder 0700, file 0600) through a sibling named with a new random
// id and ".tmp", flushed and renamed over it. A file that exists but does not read is first
// copied aside as "<name>.corrupt-<ms>" (one over the size limit is moved there instead of
// copied); when that fails nothing is replaced.
std::expected<void, std::error_code> write_agent_file(const std::filesystem::path& path,
                                                      const File& file);

// Drops the members of Vantles that are not in `paired` and writes the file only when one went.
// True when the file was rewritten; the write's failure otherwise.
std::expected<bool, std::error_code> prune_agent_file(const std::filesystem::path& path,
                                                      const std::set<std::string>& paired);

}  // namespace quorvel::agent
