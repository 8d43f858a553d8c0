/*
 * Keeps the list of known Vantles in one JSON file and looks entries up in it. Changes run as
 * load, edit and save under one hold of the store's lock, while lookups load under the lock and
 * search their own copy after releasing it. The two loads differ on purpose: lookups take an
 * unreadable file for an empty list, but changes stop on it, since saving would then wipe the
 * entries. Parsing is all or nothing, and a text that fails it is copied aside before the file is
 * replaced.
 */
#include "vantle/known.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <initializer_list>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fs/files.hpp"
#include "json/strict_json.hpp"
#include "vantle/address.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::vantle {
namespace {

using Json = nlohmann::ordered_json;
namespace sj = platform::json;

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Absent and null give none; anything but a string fails.
bool read_optional_text(const sj::Value& obj, const char* key, std::optional<std::string>& out) {
  // The caller's out is untouched when the key is absent or null, so it keeps the none it started
  // with.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Whether one of `keys` is given more than once in the object. Only the keys the file defines
// are held to that: a repeat of any other key is skipped like the key itself.
bool repeats_any(const sj::Value& obj, std::initializer_list<std::string_view> keys) {
  // Walks the members themselves, because a find by key would show just one of two repeats. The
  // value must already be known to be an object: get_ref throws on other types, so both callers
  // check first.
  for (const auto key : keys) {
    std::size_t seen = 0;
    for (const auto& member : obj.get_ref<const sj::Value::object_t&>()) {
      if (member.first == key && ++seen > 1) return true;
    }
  }
  return false;
}

// Strict on purpose: none from here makes parse_known_vantles drop the whole list, so one bad
// entry is enough to have the file kept aside at the next save. Only the fingerprint is required;
// unknown keys are ignored.
std::optional<KnownVantle> read_entry(const sj::Value& obj) {
  if (!obj.is_object()) return std::nullopt;
  if (repeats_any(obj, {"fingerprint", "name", "model", "os", "address", "seenAt", "vantleId"}))
    return std::nullopt;
  KnownVantle entry;
  auto fp = obj.find("fingerprint");
  if (fp == obj.end() || !fp->is_string()) return std::nullopt;
  entry.fingerprint = fp->get<std::string>();
  if (!read_optional_text(obj, "name", entry.name) ||
      !read_optional_text(obj, "model", entry.model) || !read_optional_text(obj, "os", entry.os) ||
      !read_optional_text(obj, "address", entry.address) ||
      !read_optional_text(obj, "vantleId", entry.vantleId))
    return std::nullopt;
  auto seen = obj.find("seenAt");
  if (seen != obj.end() && !seen->is_null()) {
    // A number may be held as unsigned or signed, so both forms are accepted when not negative. A
    // seenAt of -1 or 1.5 or "12" fails the entry, while null or no key leaves it absent.
    if (seen->is_number_unsigned()) {
      entry.seenAt = seen->get<std::uint64_t>();
    } else if (seen->is_number_integer() && seen->get<std::int64_t>() >= 0) {
      entry.seenAt = static_cast<std::uint64_t>(seen->get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return entry;
}

// Only a regular file is read: a folder or a FIFO in its place reads as no list (a stream
// would throw on a folder and block on a FIFO).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  // The largest size_t as the limit means that no size cap applies.
  return platform::fs::read_regular_file(path, std::numeric_limits<std::size_t>::max());
}

// A list that no longer reads is kept beside the new one rather than silently replaced.
std::expected<void, std::error_code> keep_unreadable_aside(const std::filesystem::path& path) {
  auto text = read_whole(path);
  // Nothing to keep when the file gives no text or still parses.
  if (!text || parse_known_vantles(*text)) return {};
  auto aside = path;
  // The time in the name tells copies apart: at 5000 ms the copy ends in ".corrupt-5000". If this
  // copy cannot be written, the error ends the save before the list is replaced.
  aside += fmt::format(".corrupt-{}", now_millis());
  return platform::fs::write_file_synced(aside, *text);
}

// Reads errno, so it must run straight after the failing call, before another call can overwrite
// it.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The list as an update starts from. Only a file that does not exist is an empty list: one that
// exists but cannot be read now (permissions, I/O, no descriptors left) fails the update, so it
// is never replaced by a list that lost its entries. Text that does not parse is empty; the save
// keeps it aside.
std::expected<std::vector<KnownVantle>, std::error_code> load_for_update(
    const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type is then checked
  // on the open descriptor, so what is checked is what is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<KnownVantle>{};
    return std::unexpected(last_error());
  }
  std::string text;
  std::error_code failure;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Failures are stored rather than returned at once, so that each path below reaches the close,
    // and the close cannot disturb the saved code.
    failure = last_error();
  } else if (!S_ISREG(info.st_mode)) {
    failure = std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory
                                                         : std::errc::invalid_argument);
  } else {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A signal interrupted the read before it gave data; try again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = last_error();
      // Zero is the end of the file, negative a failure. After a failure the text read so far is
      // discarded below, so a partial list is not mistaken for the full one.
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (failure) return std::unexpected(failure);
  auto list = parse_known_vantles(text);
  return list ? std::move(*list) : std::vector<KnownVantle>{};
}

}  // namespace

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 would give a negative count, which the cast would turn into a huge
  // unsigned one.
  if (ms <= 0) return 0;
  return static_cast<std::uint64_t>(std::min<long long>(ms, LLONG_MAX));
}

std::shared_ptr<KnownStore> new_known_store(const std::filesystem::path& data_folder) {
  return std::make_shared<KnownStore>(data_folder / "vantles.json");
}

// The ordered JSON type keeps keys in the order they are assigned here, so moving these lines
// changes the file's layout. The key names must match those in read_entry, or saved values are
// lost on the next load.
std::string serialize_known_vantles(const std::vector<KnownVantle>& list) {
  Json vantles = Json::array();
  for (const auto& e : list) {
    Json entry = Json::object();
    entry["fingerprint"] = e.fingerprint;
    entry["name"] = optional_text(e.name);
    entry["model"] = optional_text(e.model);
    entry["os"] = optional_text(e.os);
    entry["address"] = optional_text(e.address);
    entry["seenAt"] = e.seenAt ? Json(*e.seenAt) : Json(nullptr);
    entry["vantleId"] = optional_text(e.vantleId);
    vantles.push_back(std::move(entry));
  }
  Json root = Json::object();
  root["vantles"] = std::move(vantles);
  // Invalid UTF-8 in a name is replaced; the default handler would throw in the middle of a save.
  return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<KnownVantle>> parse_known_vantles(std::string_view text) {
  // Repeated keys survive this parse so that repeats_any can see them and refuse the text.
  auto doc = sj::parse_keeping_repeats(text);
  if (!doc || !doc->is_object() || repeats_any(*doc, {"vantles"})) return std::nullopt;
  std::vector<KnownVantle> out;
  auto vantles = doc->find("vantles");
  // An object without "vantles" is a valid empty list, unlike one whose "vantles" is not an array.
  if (vantles == doc->end()) return out;
  if (!vantles->is_array()) return std::nullopt;
  for (const auto& item : *vantles) {
    auto entry = read_entry(item);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

// For lookups only: a missing, unreadable or unparsable file all look like an empty list here. A
// change that started from this result could overwrite good entries, which is why load_for_update
// exists.
std::vector<KnownVantle> load_known_vantles(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return {};
  auto list = parse_known_vantles(*text);
  return list ? std::move(*list) : std::vector<KnownVantle>{};
}

std::expected<void, std::error_code> save_known_vantles(const std::filesystem::path& path,
                                                        const std::vector<KnownVantle>& list) {
  // A bare file name has an empty parent, so there is no folder to make.
  if (const auto folder = path.parent_path(); !folder.empty()) {
    if (auto made = platform::fs::make_private_folder(folder); !made) return made;
  }
  // Must come before the replacement, which destroys the old text.
  if (auto kept = keep_unreadable_aside(path); !kept) return kept;
  return platform::fs::replace_file(path, serialize_known_vantles(list));
}

// The first entry in list order that matches in any of the three ways wins. If entry 0 matches by
// address and entry 1 by fingerprint, entry 0 is returned.
std::optional<KnownVantle> find_known_entry(const std::vector<KnownVantle>& list,
                                            std::string_view reference,
                                            std::optional<std::string_view> address_text) {
  for (const auto& e : list) {
    if (e.fingerprint == reference || (e.vantleId && *e.vantleId == reference) ||
        (address_text && e.address && *e.address == *address_text))
      return e;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::vector<KnownVantle>> read_known_vantles(
    std::shared_ptr<KnownStore> store) {
  // The guard lives in the coroutine frame, so the lock is held until the load is done.
  auto guard = co_await store->lock().lock();
  co_return load_known_vantles(store->path());
}

boost::asio::awaitable<std::optional<KnownVantle>> find_known_vantle(
    std::shared_ptr<KnownStore> store, std::string reference) {
  std::optional<std::string> address_text;
  // Stored addresses come from fmt_host_port, so a typed one is brought to the same form before
  // comparing. A reference that does not parse as an address is matched by fingerprint and
  // vantleId alone.
  if (auto parsed = parse_vantle_address(reference)) address_text = fmt_host_port(*parsed);
  auto list = co_await read_known_vantles(store);
  co_return find_known_entry(
      list, reference,
      address_text ? std::optional<std::string_view>(*address_text) : std::nullopt);
}

boost::asio::awaitable<std::optional<KnownVantle>> find_known_vantle_by_fingerprint(
    std::shared_ptr<KnownStore> store, std::string fingerprint) {
  auto list = co_await read_known_vantles(store);
  for (auto& e : list)
    if (e.fingerprint == fingerprint) co_return std::move(e);
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<KnownVantle, std::error_code>> update_known_vantle(
    std::shared_ptr<KnownStore> store, std::string fingerprint, KnownChange change) {
  // Held from load to save. Otherwise two updates could start from the same list, and the later
  // save would undo the earlier one.
  auto guard = co_await store->lock().lock();
  auto loaded = load_for_update(store->path());
  if (!loaded) co_return std::unexpected(loaded.error());
  auto list = std::move(*loaded);
  // The file may hold several entries with one fingerprint; only the first is changed here, while
  // remove_known_vantle drops them all.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const KnownVantle& e) { return e.fingerprint == fingerprint; });
  if (it == list.end()) {
    list.push_back(KnownVantle{.fingerprint = fingerprint});
    // push_back may have moved the elements, so the iterator is taken anew.
    it = std::prev(list.end());
  }
  // Runs with the lock held and edits the entry in place, before the list is written.
  change(*it);
  KnownVantle copy = *it;
  auto saved = save_known_vantles(store->path(), list);
  if (!saved) co_return std::unexpected(saved.error());
  co_return copy;
}

// An answer that lacks a value clears the old one; the fingerprint and vantleId are left alone.
void refresh_known_vantle(KnownVantle& entry, const ProbeHit& hit) {
  entry.name = hit.info.name;
  entry.model = hit.info.model;
  entry.os = hit.info.os;
  entry.address = fmt_host_port(hit.address);
  entry.seenAt = now_millis();
}

boost::asio::awaitable<std::expected<KnownVantle, std::error_code>> remember_probed_vantle(
    std::shared_ptr<KnownStore> store, ProbeHit hit, bool allow_loopback) {
  auto fingerprint = identity_fingerprint(hit.info);
  if (!fingerprint) co_return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A stored address is probed first next time: one that may not be used must not be kept.
  const bool local = check_vantle_address(allow_loopback, fmt_host_port(hit.address)).has_value();
  KnownChange change = [hit, local](KnownVantle& e) {
    // Taken before the refresh overwrites it. A new entry has no address yet, so it ends up with
    // none.
    auto kept = e.address;
    refresh_known_vantle(e, hit);
    if (!local) e.address = std::move(kept);
  };
  co_return co_await update_known_vantle(std::move(store), std::move(*fingerprint),
                                         std::move(change));
}

boost::asio::awaitable<std::expected<void, std::error_code>> remove_known_vantle(
    std::shared_ptr<KnownStore> store, std::string fingerprint) {
  auto guard = co_await store->lock().lock();
  auto loaded = load_for_update(store->path());
  if (!loaded) co_return std::unexpected(loaded.error());
  auto list = std::move(*loaded);
  const auto before = list.size();
  std::erase_if(list, [&](const KnownVantle& e) { return e.fingerprint == fingerprint; });
  // An unknown fingerprint is a success, so removing twice does no harm.
  if (list.size() == before) co_return std::expected<void, std::error_code>{};
  co_return save_known_vantles(store->path(), list);
}

std::string io_error_kind(const std::error_code& error) {
  // The values below are errno numbers only in these two categories; in another category the same
  // number could mean something else.
  if (error.category() != std::generic_category() && error.category() != std::system_category())
    return "other error";
  switch (error.value()) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOENT:
      return "entity not found";
    case ENOSPC:
      return "no storage space";
    case EROFS:
      return "read-only filesystem or storage medium";
    case EEXIST:
      return "entity already exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case EBUSY:
      return "resource busy";
    case EDQUOT:
      return "filesystem quota exceeded";
    case EFBIG:
      return "file too large";
    case EINTR:
      return "operation interrupted";
    case EINVAL:
      return "invalid input parameter";
    case ENAMETOOLONG:
      return "invalid filename";
    case EXDEV:
      return "cross-device link or rename";
    case EMLINK:
      return "too many links";
    case ETXTBSY:
      return "executable file busy";
    case ELOOP:
      return "filesystem loop or indirection limit";
    case ENOMEM:
      return "out of memory";
    default:
      return "uncategorized error";
  }
}

core::CoreError known_list_write_error(const std::error_code& error) {
  return core::coded_error("error",
                           fmt::format("This computer's list of Vantles could not be written ({}).",
                                       io_error_kind(error)));
}

KnownVantleView known_vantle_view(KnownVantle known, bool paired, bool reachable) {
  // The file keeps milliseconds; the page is shown whole seconds.
  if (known.seenAt) known.seenAt = *known.seenAt / 1000;
  return KnownVantleView{std::move(known), paired, reachable};
}

}  // namespace quorvel::vantle
