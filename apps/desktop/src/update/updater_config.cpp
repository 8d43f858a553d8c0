#include "update/updater_config.hpp"

#include <fmt/format.h>

#include "generated/app_context.hpp"
#include "test_hooks.hpp"

namespace quorvel::app {

platform::updater::UpdaterConfig updater_config(const webshell::UpdaterSettings& settings,
                                                std::string version) {
  platform::updater::UpdaterConfig config;
  config.endpoints = settings.endpoints;
  config.pubkey = settings.pubkey;
  config.user_agent = fmt::format("Quorvel-Desktop/{}", version);
  config.current_version = std::move(version);
  // The origins of a test-hook build may be http on loopback; the packages they list likewise.
  config.allow_loopback_http = test_hooks_enabled();
  config.extra_ca_file = test_ca_file();
  return config;
}

}  // namespace quorvel::app
