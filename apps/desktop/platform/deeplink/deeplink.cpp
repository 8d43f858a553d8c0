/*
 * Registers the program as the handler of its link schemes in two stages: one desktop entry is
 * written that names every scheme, then GIO loads that entry and sets it as the default for each
 * scheme in turn. The entry has to be on disk first, because GIO builds its application object
 * from the file. Errors travel back as text, and nothing is rolled back after a failure.
 */
#include "deeplink/deeplink.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop_entry/desktop_entry.hpp"
#include "text/ascii.hpp"

namespace quorvel::platform::deeplink {
namespace {

namespace entry = desktop_entry;

std::string handler_type(std::string_view scheme) {
  return fmt::format("x-scheme-handler/{}", scheme);
}

}  // namespace

bool valid_scheme(std::string_view scheme) {
  // The first character has the stricter rule: "web+app" passes, while "1app" and "+app" do not.
  if (scheme.empty() || !text::is_alpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!text::is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

DeepLink::DeepLink(std::string application_id, std::string name, std::string executable)
    : application_id_(std::move(application_id)),
      name_(std::move(name)),
      executable_(std::move(executable)) {}

std::expected<std::filesystem::path, std::string> DeepLink::entry_path() const {
  auto data = entry::user_folder("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  return *data / "applications" / (application_id_ + ".desktop");
}

std::expected<void, std::string> DeepLink::register_schemes(
    std::span<const std::string> schemes) const {
  if (schemes.empty()) return {};
  std::string mime_types;
  for (const auto& scheme : schemes) {
    // Every scheme is checked before anything is written, so a bad one leaves the desktop as it
    // was. The check also keeps ";" and line breaks out of the MimeType list.
    if (!valid_scheme(scheme)) return std::unexpected(std::string("a link scheme is not valid"));
    // Each type is closed by ";", so "a" and "b" give "x-scheme-handler/a;x-scheme-handler/b;".
    mime_types += handler_type(scheme) + ";";
  }
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  const std::string argv[] = {executable_};
  auto exec = entry::exec_value(argv, "%u");
  if (!exec) return std::unexpected(exec.error());
  // The name is escaped here but the Exec value is not, since exec_value() has already done so and
  // a second pass would double its backslashes.
  const std::pair<std::string, std::string> keys[] = {
      {"Type", "Application"}, {"Name", entry::escape_string(name_)},
      {"Exec", *exec},         {"MimeType", mime_types},
      {"NoDisplay", "true"},
  };
  if (auto written = entry::write_entry(*path, entry::entry_text(keys)); !written) return written;

  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(path->c_str());
  if (!info) {
    return std::unexpected(fmt::format("the desktop cannot use the entry {}", path->string()));
  }
  for (const auto& scheme : schemes) {
    g_autoptr(GError) error = nullptr;
    // A failure here leaves the entry and the defaults already set for earlier schemes in place.
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), handler_type(scheme).c_str(),
                                            &error)) {
      return std::unexpected(
          fmt::format("could not make the program the handler of {}: {}", scheme, error->message));
    }
  }
  return {};
}

}  // namespace quorvel::platform::deeplink
