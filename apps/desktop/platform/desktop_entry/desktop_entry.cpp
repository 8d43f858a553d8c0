/*
 * Builds desktop entry files from raw values and puts them in the user's folders. A command line
 * passes through several layers in a fixed order: quote_argument() quotes each argument,
 * exec_value() doubles the percent signs and joins the arguments, and escape_string() then escapes
 * the whole line as a string value. entry_text() adds no escaping of its own, so its callers pass
 * finished values to it, and write_entry() stores the result.
 */
#include "desktop_entry/desktop_entry.hpp"

#include <glib.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "fs/files.hpp"

namespace quorvel::platform::desktop_entry {
namespace {

// An argument holding one of these has to be quoted. "%" is not among them because quoting does
// not shield it; exec_value() doubles it instead.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

bool valid_text(std::string_view text) {
  const char* end = nullptr;
  // Validation comes first because the loop below steps by the length each lead byte announces,
  // which is only sound in well-formed UTF-8.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) return false;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    if (g_unichar_iscntrl(g_utf8_get_char(p))) return false;
  }
  return true;
}

}  // namespace

std::string escape_string(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Leading blanks would be trimmed when the file is read.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::expected<std::string, std::string> quote_argument(std::string_view argument) {
  if (!valid_text(argument)) {
    return std::unexpected(
        std::string("a command-line argument holds a control character or is not UTF-8 text"));
  }
  // An empty argument goes on to be quoted as "", as it would otherwise vanish from the command
  // line.
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  for (char c : argument) {
    // These four keep a special meaning inside double quotes; the other reserved characters need
    // only the quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<std::string, std::string> exec_value(std::span<const std::string> argv,
                                                   std::string_view field_code) {
  if (argv.empty() || argv.front().empty()) {
    return std::unexpected(std::string("the program's executable is not known"));
  }
  if (argv.front().find('=') != std::string::npos) {
    return std::unexpected(
        std::string("the program's path holds \"=\", which an entry cannot run"));
  }
  std::string line;
  for (const auto& argument : argv) {
    auto quoted = quote_argument(argument);
    if (!quoted) return std::unexpected(quoted.error());
    if (!line.empty()) line += ' ';
    // A literal "%" would otherwise be read as a field code.
    for (char c : *quoted) line += c == '%' ? std::string("%%") : std::string(1, c);
  }
  // This second layer comes after the quoting, since a reader undoes the string escapes first. The
  // argument a$b is quoted as "a\$b" and stored as "a\\$b".
  std::string value = escape_string(line);
  // The field code is added after the percent signs were doubled; earlier, "%u" would have become
  // a literal "%%u".
  if (!field_code.empty()) {
    value += ' ';
    value += field_code;
  }
  return value;
}

std::string entry_text(std::span<const std::pair<std::string, std::string>> keys) {
  std::string text = "[Desktop Entry]\n";
  for (const auto& [key, value] : keys) text += fmt::format("{}={}\n", key, value);
  return text;
}

std::expected<std::filesystem::path, std::string> user_folder(const char* variable,
                                                              std::string_view fallback) {
  // A relative path counts as unset, so the result does not depend on the working directory.
  if (const char* value = std::getenv(variable); value && *value == '/') {
    return std::filesystem::path(value);
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / fallback;
  }
  // With HOME unset or empty, GLib can still find the folder in the system's user database.
  if (const char* home = g_get_home_dir(); home && *home) {
    return std::filesystem::path(home) / fallback;
  }
  return std::unexpected(std::string("no home folder to find the folders in"));
}

std::expected<void, std::string> write_entry(const std::filesystem::path& path,
                                             std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        fmt::format("could not create {}: {}", path.parent_path().string(), ec.message()));
  }
  // Readable by all, as the desktop's own entries are.
  auto written = fs::replace_file(path, text, 0644);
  if (!written) {
    return std::unexpected(
        fmt::format("could not write {}: {}", path.string(), written.error().message()));
  }
  return {};
}

}  // namespace quorvel::platform::desktop_entry
