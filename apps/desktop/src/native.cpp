/*
 * Maps the start-up values and test switches to a core configuration, then builds the core, its
 * host and the agent and hands them over together as Native. Creating the core is the one step
 * whose failure is reported, and it returns before a host or agent exists.
 */
#include "native.hpp"

#include <utility>

#include "host.hpp"

namespace quorvel::app {

core::CoreConfig core_config(std::string api_origin, std::string version,
                             std::filesystem::path data_folder, std::filesystem::path cache_folder,
                             const CoreTestHooks& hooks, bool test_build,
                             std::optional<std::filesystem::path> test_ca) {
  core::CoreConfig config;
  config.cloud_origin = std::move(api_origin);
  config.version = std::move(version);
  config.data_folder = std::move(data_folder);
  config.cache_folder = std::move(cache_folder);
  config.switches.sweep = !hooks.no_sweep;
  config.switches.allow_loopback = hooks.allow_loopback;
  // The hook can only turn mDNS off; without it the setting stays unset rather than forced on.
  config.switches.mdns = hooks.no_mdns ? vantle::MdnsSetting::off : vantle::MdnsSetting::unset;
  config.allow_loopback_http = test_build;
  config.extra_ca_file = std::move(test_ca);
  return config;
}

std::expected<std::shared_ptr<Native>, std::string> assemble_native(const AppHandle& app,
                                                                    core::CoreConfig config) {
  // Copied first because `config` is moved into the core on the next line, and the agent needs the
  // version too.
  std::string version = config.version;
  auto core = core::Core::create(std::move(config));
  if (!core) return std::unexpected(std::move(core.error()));
  auto host = std::make_shared<AppHost>(app);
  agent::AgentConfig agent_config;
  agent_config.version = std::move(version);
  agent_config.host_name = core::read_host_name();
  // `*core` is not moved here, since Native still takes it over below.
  auto agent = agent::Agent::create(*core, std::move(host), std::move(agent_config));
  return std::make_shared<Native>(std::move(*core), std::move(agent));
}

}  // namespace quorvel::app
