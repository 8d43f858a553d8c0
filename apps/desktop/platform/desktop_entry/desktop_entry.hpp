// Writing the desktop's entry files (freedesktop Desktop Entry format) for the program: the
// quoting of an Exec command line, the escaping of string values, the user's XDG folders and
// the atomic replacement of an entry. Shared by the start-at-login and deep-link facilities.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform::desktop_entry {

// A string value as the file holds it: backslash, newline, tab and carriage return escaped,
// and a leading blank kept.
std::string escape_string(std::string_view value);

// One argument of a command line, quoted when it holds a reserved character (or is empty),
// with `"`, backquote, `$` and backslash escaped inside the quotes. Refuses text that is not
// UTF-8 or holds a control character: no quoting can carry it through a desktop entry.
std::expected<std::string, std::string> quote_argument(std::string_view argument);

// The Exec value (as written after "Exec=") that runs `argv` exactly, program first, followed
// by `field_code` (e.g. "%u") when given. Literal `%` are doubled and the string escapes are
// applied, so the desktop hands the program these arguments and no others. Refuses an empty
// argv and a program path holding "=", which the format does not allow.
std::expected<std::string, std::string> exec_value(std::span<const std::string> argv,
                                                   std::string_view field_code = {});

// The text of a "[Desktop Entry]" group with these keys and already escaped values, in order.
std::string entry_text(std::span<const std::pair<std::string, std::string>> keys);

// The user's base folder: $`variable` when it holds an absolute path, else the home folder
// followed by `fallback` (e.g. ".config"). Fails without a home folder.
std::expected<std::filesystem::path, std::string> user_folder(const char* variable,
                                                              std::string_view fallback);

// Replaces `path` by `text`: writes a sibling ending ".tmp", flushes it to disk, then renames it
// over `path`. Creates the missing parent folders. The file is readable by all (mode 0644), as
// the desktop's own entries are.
std::expected<void, std::string> write_entry(const std::filesystem::path& path,
                                             std::string_view text);

}  // namespace quorvel::platform::desktop_entry
