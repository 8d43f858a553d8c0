/*
 * Runs searches for Vantles in the background and checks single typed addresses on request.
 * start_discovery takes an id from the counter in Native, spawns discovery_task and answers at
 * once; the task then sends its findings and its end through a DiscoveryEvents function, each
 * payload carrying that id. The probe instead waits for its one result and answers with it
 * directly, without an id or events. Both paths write a Vantle through write_discovered_vantle, so
 * the page reads one shape from either.
 */
#include "commands/discovery.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/arguments.hpp"
#include "commands/states.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "shell/page_events.hpp"
#include "text/utf8.hpp"

namespace quorvel::app {
namespace {

namespace text = platform::text;
using vantle::Transport;

struct TransportNames {
  std::string_view word;
  std::string_view log_name;
};

// In the order of the transport's numbers.
constexpr TransportNames kTransportNames[] = {
    {"mdns", "Mdns"}, {"sweep", "Sweep"}, {"remembered", "Remembered"}, {"typed", "Typed"}};

// A number outside the table takes the last entry, "typed". A negative number becomes a huge one
// in the cast, so the single upper bound covers it as well.
TransportNames names_of(Transport transport) {
  const auto at = static_cast<std::size_t>(transport);
  return at < std::size(kTransportNames) ? kTransportNames[at] : kTransportNames[3];
}

// Tests presence, not content: an empty string stays a string and is not turned into null.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

boost::asio::awaitable<CommandResult> discover_body(CommandContext context, nlohmann::json) {
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  co_return start_discovery(*native, page_discovery_events(context.app));
}

// The address is checked before the native state, so a malformed argument is reported even when
// that state is not available.
boost::asio::awaitable<CommandResult> probe_body(CommandContext context, nlohmann::json raw) {
  auto address = parse_address_args(raw);
  if (!address) co_return std::unexpected(address.error());
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  auto found = co_await vantle::probe_typed_address((*native)->core->vantle, std::move(*address));
  if (!found) co_return std::unexpected(command_error_from_core(std::move(found.error())));
  co_return write_discovered_vantle(*found);
}

}  // namespace

std::string_view transport_word(Transport transport) {
  return names_of(transport).word;
}

std::string_view transport_log_name(Transport transport) {
  return names_of(transport).log_name;
}

// ordered_json keeps the keys in the order they are assigned here.
nlohmann::ordered_json write_discovered_vantle(const vantle::DiscoveredVantle& vantle) {
  nlohmann::ordered_json out;
  out["address"] = vantle.address;
  out["fingerprint"] = optional_text(vantle.fingerprint);
  out["name"] = optional_text(vantle.name);
  out["model"] = optional_text(vantle.model);
  out["os"] = optional_text(vantle.os);
  out["transport"] = transport_word(vantle.transport);
  out["paired"] = vantle.paired;
  return out;
}

std::string discovery_id(std::uint64_t number) {
  return fmt::format("d-{}", number);
}

std::string next_discovery_id(Native& native) {
  // fetch_add gives the value before the increase, hence the + 1: a counter at 0 becomes 1 and
  // yields "d-1".
  return discovery_id(native.discovery.fetch_add(1) + 1);
}

nlohmann::ordered_json vantle_found_payload(std::string_view id,
                                            const vantle::DiscoveredVantle& vantle) {
  nlohmann::ordered_json out;
  out["discoveryId"] = id;
  out["vantle"] = write_discovered_vantle(vantle);
  return out;
}

nlohmann::ordered_json discovery_finished_payload(std::string_view id,
                                                  const vantle::DiscoveryOutcome& outcome) {
  // Made an array from the start, so a run that tried nothing writes [] and not null.
  nlohmann::ordered_json tried = nlohmann::ordered_json::array();
  for (Transport t : outcome.tried) tried.push_back(transport_word(t));
  nlohmann::ordered_json out;
  out["discoveryId"] = id;
  out["tried"] = std::move(tried);
  out["found"] = outcome.found;
  return out;
}

// With no transport tried and nothing found the line reads "looked for Vantles ([]): 0 found".
std::string discovery_log_line(const vantle::DiscoveryOutcome& outcome) {
  std::vector<std::string_view> names;
  for (Transport t : outcome.tried) names.push_back(transport_log_name(t));
  return fmt::format("looked for Vantles ([{}]): {} found", fmt::join(names, ", "), outcome.found);
}

DiscoveryEvents page_discovery_events(AppHandle app) {
  return [app = std::move(app)](std::string event, nlohmann::ordered_json payload) {
    if (!app) return;
    // The Shell is looked up for each event and not once at the start, so a long run does not hold
    // on to an earlier lookup.
    deliver_page_event(app, app->state<Shell>(), std::move(event), payload);
  };
}

// The parameters are taken by value because the run is detached: its frame has to keep the native
// state, the id and the event function alive after start_discovery has returned.
boost::asio::awaitable<void> discovery_task(std::shared_ptr<Native> native, std::string id,
                                            DiscoveryEvents events) {
  // The id is this run's own: a run that ends after a newer one started still speaks as itself.
  vantle::DiscoveredCallback on_vantle_found = [events, id](vantle::DiscoveredVantle vantle) {
    events("qv:vantle_found", vantle_found_payload(id, vantle));
  };
  auto outcome = co_await vantle::discover_and_remember(native->core->vantle, on_vantle_found);
  app_log("vantles", discovery_log_line(outcome));
  events("qv:discovery_finished", discovery_finished_payload(id, outcome));
}

nlohmann::ordered_json start_discovery(std::shared_ptr<Native> native, DiscoveryEvents events) {
  // The id is taken while `native` is still held, as the next statement moves it away. The task
  // and its name get copies of the id, which leaves the original for the answer. Nothing holds the
  // run back until that answer is delivered, so an event may come first.
  std::string id = next_discovery_id(*native);
  platform::spawn(platform::runtime_executor(),
                  discovery_task(std::move(native), id, std::move(events)), "discovery " + id);
  nlohmann::ordered_json answer;
  answer["discoveryId"] = std::move(id);
  return answer;
}

std::vector<Command> discovery_commands() {
  return {
      {"qv_discover", Run::task, {}, discover_body},
      {"qv_probe_vantle", Run::task, {}, probe_body},
  };
}

}  // namespace quorvel::app
