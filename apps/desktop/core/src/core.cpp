/*
 * Builds the shared core object and works out two start-up values, the home folder and the host
 * name. Core::create collects everything in a Parts value, in order of dependency: secret store
 * and folders, the clients, then the Vantle context, the link and the install context that refer
 * to them. The private constructor then moves the parts into const members, so the wiring cannot
 * change afterwards. The same shared pointers appear in several contexts, which therefore work on
 * the same store and clients.
 */
#include "core.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "keychain_store.hpp"
#include "text/utf8.hpp"

namespace quorvel::core {

namespace fs = std::filesystem;
using platform::text::first_chars;
using platform::text::trim_space;
using platform::text::utf8_lossy;

// Compares with `off` alone, so a value added to the setting later would count as on.
bool mdns_on(vantle::MdnsSetting setting) {
  return setting != vantle::MdnsSetting::off;
}

// ---- the core ---------------------------------------------------------------------------------

struct Core::Parts {
  CoreConfig config;
  std::optional<fs::path> legacy;
  std::optional<fs::path> companion;
  std::shared_ptr<core::SecretStore> secrets;
  std::shared_ptr<vantle::KnownStore> known;
  std::shared_ptr<cloud::CloudClient> cloud;
  std::shared_ptr<vantle::VantleClient> vantle_client;
  vantle::ContextPtr vantle;
  link::CoreLinkPtr link;
  agent::InstallContextPtr install;
};

Core::Core(Parts p)
    : cloud_origin(std::move(p.config.cloud_origin)),
      data_folder(std::move(p.config.data_folder)),
      cache_folder(std::move(p.config.cache_folder)),
      client_name(kClientName),
      legacy_folder(std::move(p.legacy)),
      companion_folder(std::move(p.companion)),
      durations(p.config.durations),
      switches(p.config.switches),
      secrets(std::move(p.secrets)),
      known(std::move(p.known)),
      cloud(std::move(p.cloud)),
      vantle_client(std::move(p.vantle_client)),
      vantle(std::move(p.vantle)),
      link(std::move(p.link)),
      install(std::move(p.install)) {}

std::expected<std::shared_ptr<Core>, std::string> Core::create(CoreConfig config) {
  Parts p;
  // Settled first, because the cloud client and the Vantle context both take this pointer.
  p.secrets = config.secrets
                  ? config.secrets
                  : std::make_shared<core::KeychainStore>(std::string(core::keychain_service));
  const std::optional<fs::path> home = config.home ? config.home : home_folder();
  // Without a home both folders stay empty. With /home/u the first becomes
  // /home/u/.config/quorvel; only paths are formed, nothing is created on disk.
  if (home) {
    p.legacy = *home / ".config" / "quorvel";
    p.companion = *home / ".config" / "vantle-connect";
  }
  p.vantle_client = vantle::new_vantle_client();
  p.known = vantle::new_known_store(config.data_folder);

  cloud::CloudClientOptions options;
  options.origin = config.cloud_origin;
  options.version = config.version;
  options.store = p.secrets;
  options.allow_loopback_http = config.allow_loopback_http;
  options.extra_ca_file = config.extra_ca_file;
  options.request_timeout = config.cloud_request_timeout;
  // Only the check matters here, its value is dropped. It runs before `options` is moved away and
  // passes on the specific reason an origin was refused.
  if (auto base = cloud::cloud_base_of(options.origin, options.allow_loopback_http); !base)
    return std::unexpected(std::move(base.error()));
  auto client = cloud::CloudClient::create(std::move(options));
  if (!client) return std::unexpected("the default TLS configuration cannot fail to build");
  p.cloud = std::move(*client);

  auto ctx = std::make_shared<vantle::VantleContext>();
  ctx->data_folder = config.data_folder;
  ctx->companion_folder = p.companion;
  ctx->secrets = p.secrets;
  ctx->client = p.vantle_client;
  ctx->known = p.known;
  ctx->probe_timeout = config.durations.probe_timeout;
  ctx->request_timeout = config.durations.request_timeout;
  ctx->approval_timeout = config.durations.approval_timeout;
  ctx->upload_timeout = config.durations.upload_timeout;
  ctx->sweep = config.switches.sweep;
  ctx->allow_loopback = config.switches.allow_loopback;
  ctx->mdns = config.switches.mdns;
  p.vantle = ctx;
  // The link copies both pointers, so the cloud client and the Vantle context must be set by now.
  p.link = std::make_shared<const link::CoreLink>(link::CoreLink{p.cloud, p.vantle});

  auto install = std::make_shared<agent::InstallContext>();
  install->link = p.link;
  install->cache_folder = config.cache_folder;
  // The durations change names here: with the defaults, the first retry delay is 1 s, the poll
  // interval 500 ms and the deadline 20 s.
  install->first_retry_delay = config.durations.report_retry_base;
  install->finish_poll_interval = config.durations.confirm_poll;
  install->finish_deadline = config.durations.confirm_limit;
  install->install_switch = config.switches.install;
  p.install = std::move(install);

  // Moved last, because the steps above still read from `config`.
  p.config = std::move(config);
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<Core>(new Core(std::move(p)));
}

// ---- start-up values --------------------------------------------------------------------------

std::optional<fs::path> home_folder_from(const char* home_env,
                                         const std::function<std::optional<fs::path>()>& passwd) {
  // An empty HOME counts as unset, and `passwd` is called only in that case.
  if (home_env && *home_env) return fs::path(home_env);
  return passwd();
}

namespace {

std::optional<fs::path> passwd_home() {
  // sysconf gives -1 when the system names no size, so the buffer then starts at 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (int tries = 0; tries < 8; ++tries) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. Starting from 16384, the eighth and last try has 2097152
    // bytes.
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    // pw_dir points into `buffer`, so the path must be copied out before the function returns.
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_folder() {
  return home_folder_from(std::getenv("HOME"), passwd_home);
}

std::optional<std::string> clean_host_name(std::string_view bytes) {
  // Must come first, as read_host_name passes its whole buffer: "studio.local" followed by zeros
  // becomes "studio.local" here and "studio" after the cut at the dot.
  if (auto zero = bytes.find('\0'); zero != std::string_view::npos) bytes = bytes.substr(0, zero);
  // The lossy conversion alters bytes that are not valid UTF-8, so any difference means the name
  // is unusable.
  if (platform::text::utf8_lossy(bytes) != bytes) return std::nullopt;
  if (auto dot = bytes.find('.'); dot != std::string_view::npos) bytes = bytes.substr(0, dot);
  std::string name(platform::text::first_chars(platform::text::trim_space(bytes), 120));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> read_host_name() {
  char buffer[256] = {};
  // Asking for 255 of the 256 bytes leaves a final zero in place even if a long name is cut
  // without one.
  if (::gethostname(buffer, 255) != 0) return std::nullopt;
  return clean_host_name(std::string_view(buffer, sizeof buffer));
}

}  // namespace quorvel::core
