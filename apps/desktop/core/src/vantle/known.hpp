// The known-Vantles store: every Vantle this computer has met, in "vantles.json" in the data
// folder. No copy is kept in memory: each operation reads the file afresh under the store's
// FIFO lock, and each change rewrites the whole file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core_error.hpp"
#include "runtime/async.hpp"
#include "vantle/info.hpp"

namespace quorvel::vantle {

struct KnownVantle {
  std::string fingerprint;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  std::optional<std::string> address;   // text form of a VantleAddress
  std::optional<std::uint64_t> seenAt;  // milliseconds since the Unix epoch
  std::optional<std::string> vantleId;  // the cloud's id

  friend bool operator==(const KnownVantle&, const KnownVantle&) = default;
};

// What the page sees of one known Vantle; made by known_vantle_view only.
struct KnownVantleView {
  KnownVantle known;  // as in the file, but seenAt in Unix seconds
  bool paired = false;
  bool reachable = false;
};

class KnownStore {
 public:
  explicit KnownStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  platform::AsyncMutex& lock() { return lock_; }

 private:
  std::filesystem::path path_;
  platform::AsyncMutex lock_;
};

std::shared_ptr<KnownStore> new_known_store(const std::filesystem::path& data_folder);

// The file's text: two-space indent, keys in their fixed order, nulls for absent values, no
// final newline.
std::string serialize_known_vantles(const std::vector<KnownVantle>& list);
// None at the first fault anywhere.
std::optional<std::vector<KnownVantle>> parse_known_vantles(std::string_view text);

// Callers hold the store's lock around these two.
std::vector<KnownVantle> load_known_vantles(const std::filesystem::path& path);
// A file that exists but does not read is first copied aside as "vantles.json.corrupt-<ms>".
std::expected<void, std::error_code> save_known_vantles(const std::filesystem::path& path,
                                                        const std::vector<KnownVantle>& list);

std::optional<KnownVantle> find_known_entry(const std::vector<KnownVantle>& list,
                                            std::string_view reference,
                                            std::optional<std::string_view> address_text);

boost::asio::awaitable<std::optional<KnownVantle>> find_known_vantle(
    std::shared_ptr<KnownStore> store, std::string reference);
boost::asio::awaitable<std::optional<KnownVantle>> find_known_vantle_by_fingerprint(
    std::shared_ptr<KnownStore> store, std::string fingerprint);
// Reads the whole list under the lock.
boost::asio::awaitable<std::vector<KnownVantle>> read_known_vantles(
    std::shared_ptr<KnownStore> store);

using KnownChange = std::function<void(KnownVantle&)>;

// Under the lock: load, find or append the entry, change it, save. The changed copy, or the
// write failure (the file then stays as it was).
boost::asio::awaitable<std::expected<KnownVantle, std::error_code>> update_known_vantle(
    std::shared_ptr<KnownStore> store, std::string fingerprint, KnownChange change);

// Name, model and os replaced as a whole from the answer, the address that answered, seenAt now.
void refresh_known_vantle(KnownVantle& entry, const ProbeHit& hit);

// update_known_vantle for the answer's fingerprint with refresh_known_vantle; a hit without a
// fingerprint is refused with errc::invalid_argument and writes nothing. An address off the local
// network (loopback counts as local only with `allow_loopback`) is never stored: the entry keeps
// the address it had.
boost::asio::awaitable<std::expected<KnownVantle, std::error_code>> remember_probed_vantle(
    std::shared_ptr<KnownStore> store, ProbeHit hit, bool allow_loopback = false);

// Drops every entry with the fingerprint; writes only when something was dropped.
boost::asio::awaitable<std::expected<void, std::error_code>> remove_known_vantle(
    std::shared_ptr<KnownStore> store, std::string fingerprint);

// "This computer's list of Vantles could not be written ({})." with the failure's kind.
core::CoreError known_list_write_error(const std::error_code& error);
std::string io_error_kind(const std::error_code& error);

KnownVantleView known_vantle_view(KnownVantle known, bool paired, bool reachable);

// Wall-clock milliseconds since the epoch: 0 before it, saturated at the largest signed value.
std::uint64_t now_millis();

}  // namespace quorvel::vantle
