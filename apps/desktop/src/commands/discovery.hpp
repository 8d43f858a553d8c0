// The discovery commands: qv_discover starts a run in the background and answers its id at once;
// the run reports each Vantle that answers ("qv:vantle_found") and its end
// ("qv:discovery_finished"), both marked with that id. qv_probe_vantle asks one typed address
// whether a Vantle answers there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/table.hpp"
#include "native.hpp"
#include "vantle/discover.hpp"

namespace quorvel::app {

// The word of a transport in JSON ("mdns", "sweep", "remembered", "typed") and its name in log
// lines ("Mdns", ...).
std::string_view transport_word(vantle::Transport transport);
std::string_view transport_log_name(vantle::Transport transport);

// {"address", "fingerprint", "name", "model", "os", "transport", "paired"}, absent values as
// null. Names come from the network and stay plain JSON strings.
nlohmann::ordered_json write_discovered_vantle(const vantle::DiscoveredVantle& vantle);

// "d-" and the number.
std::string discovery_id(std::uint64_t number);
// Raises the process's discovery counter by one and gives the id of the new value; two calls
// never get the same id.
std::string next_discovery_id(Native& native);

// {"discoveryId", "vantle"}.
nlohmann::ordered_json vantle_found_payload(std::string_view id,
                                            const vantle::DiscoveredVantle& vantle);
// {"discoveryId", "tried", "found"}.
nlohmann::ordered_json discovery_finished_payload(std::string_view id,
                                                  const vantle::DiscoveryOutcome& outcome);
// "looked for Vantles ([Mdns, Sweep]): 2 found".
std::string discovery_log_line(const vantle::DiscoveryOutcome& outcome);

// Where a run's events go: the page delivery in the program, a recorder in tests.
using DiscoveryEvents = std::function<void(std::string event, nlohmann::ordered_json payload)>;
// The page delivery: the event reaches the main web view only while it shows a storefront
// route, and is dropped otherwise.
DiscoveryEvents page_discovery_events(AppHandle app);

// One run under `id`: every Vantle that answers goes to `events` as it is handled, then the
// log line, then the end. It has no failure of its own.
boost::asio::awaitable<void> discovery_task(std::shared_ptr<Native> native, std::string id,
                                            DiscoveryEvents events);
// Takes the next id, spawns the run on the runtime without keeping it, and answers
// {"discoveryId": id}.
nlohmann::ordered_json start_discovery(std::shared_ptr<Native> native, DiscoveryEvents events);

std::vector<Command> discovery_commands();

}  // namespace quorvel::app
