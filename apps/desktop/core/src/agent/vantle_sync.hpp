// The sync of one paired Vantle inside an agent pass: what is on it goes to the cloud, its next
// sync is set (sooner when the cloud keeps its games updated), and failures in a row back off.
// With auto-update on, the due updates are queued as install jobs (web games at once, others in
// the quiet hours); with it off, each new build the library offers for the Vantle is announced
// once, what was seen being kept in the update-watch file.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/state.hpp"
#include "cloud/library.hpp"
#include "core.hpp"

namespace quorvel::agent {

// Syncs the Vantle and schedules the next sync, then queues its due updates or announces its
// new builds; true when an auto-update job was queued. `user_id` is the signed-in user's.
boost::asio::awaitable<bool> sync_paired_vantle(AgentPtr agent, std::string fingerprint,
                                                std::optional<std::string> name,
                                                std::string user_id);

// Whether the minute of the day lies in the quiet hours: start and end are taken modulo a day,
// a window whose start equals its end is empty, and one whose start is later runs over midnight.
// The end minute is outside.
bool in_quiet_window(core::QuietWindow window, std::uint16_t minute);

// A game of the library whose record for the Vantle names its channel and head build.
struct WatchedBuild {
  std::string appId;
  std::string name;
  std::string channelSlug;
  std::string headBuildId;
  std::string status;  // the game's status word on the Vantle
  std::optional<std::string> versionName;
  friend bool operator==(const WatchedBuild&, const WatchedBuild&) = default;
};

// Every game once, in library order, that has a channel and a head build on the Vantle; the
// version name is the head build's in the first channel of that slug (its model builds first,
// else its latest build), trimmed, none when blank or not found.
std::vector<WatchedBuild> watched_builds(const cloud::Library& library);

// The update-watch file's key of a game on a channel: "{app id}:{channel slug}".
std::string watch_key(const WatchedBuild& build);

// Drops from the update-watch file the Vantles that are not among `paired` (fingerprints),
// under the watch-file lock on the blocking pool; a failure to write is ignored.
boost::asio::awaitable<void> prune_watch_file(AgentPtr agent, std::set<std::string> paired);

}  // namespace quorvel::agent
