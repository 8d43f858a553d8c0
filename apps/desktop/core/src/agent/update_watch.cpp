/*
 * Reads, prunes and rewrites a small JSON file of build ids grouped by fingerprint. Text runs
 * through a SAX reader that fills a File directly, and a read that fails in whatever way ends as
 * an empty File. Writing makes the folder, sets aside a file that does not parse, then renames a
 * synced sibling over the path. Pruning is a read followed by a write; no lock is taken here, so
 * callers must keep other writers out between the two.
 */
#include "agent/update_watch.hpp"

#include <stdio.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fs/files.hpp"
#include "vantle/known.hpp"

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads the file's two forms straight into a File. A member the file does not define is skipped
// whatever it holds; "userId" or "vantles" given twice, a value of the wrong kind, or anything
// after the value fails the whole text.
class WatchReader final : public nlohmann::json_sax<Json> {
 public:
  File file;

  // Null alone leaves is_null true: it passes as the user id, which then stays unset, but is
  // refused as a build id because there is no text to store.
  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr, false); }
  bool number_integer(std::int64_t) override { return scalar(nullptr, false); }
  bool number_unsigned(std::uint64_t) override { return scalar(nullptr, false); }
  bool number_float(double, const string_t&) override { return scalar(nullptr, false); }
  bool string(string_t& value) override { return scalar(&value, false); }
  bool binary(binary_t&) override { return false; }

  // An object where a user id or a build id is due lands in the default case and stops the parse.
  bool start_object(std::size_t) override {
    switch (next_want()) {
      case Want::root:
        return push(Frame::root_object);
      case Want::vantles:
        return push(Frame::vantles);
      case Want::games:
        // A fingerprint given twice keeps its later member whole.
        file.vantles[fingerprint_].clear();
        return push(Frame::games);
      case Want::any:
        return push(Frame::skip);
      default:
        return false;
    }
  }

  bool start_array(std::size_t) override {
    switch (next_want()) {
      case Want::root:
        return push(Frame::root_array);
      case Want::any:
        return push(Frame::skip);
      default:
        return false;
    }
  }

  bool key(string_t& key) override {
    // A key arrives only while an object is open, so the stack has a top here. It sets want_,
    // which the value that follows uses up.
    switch (stack_.back().kind) {
      case Frame::root_object:
        if (key == "userId") return once(seen_user_, Want::user_id);
        if (key == "vantles") return once(seen_vantles_, Want::vantles);
        want_ = Want::any;
        return true;
      case Frame::vantles:
        fingerprint_ = std::move(key);
        want_ = Want::games;
        return true;
      case Frame::games:
        game_ = std::move(key);
        want_ = Want::game;
        return true;
      default:
        want_ = Want::any;
        return true;
    }
  }

  bool end_object() override { return pop(); }

  bool end_array() override {
    // The array form needs at least the user id.
    if (stack_.back().kind == Frame::root_array && stack_.back().items == 0) return false;
    return pop();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool complete() const { return done_; }

 private:
  enum class Frame { root_object, root_array, vantles, games, skip };
  enum class Want { root, user_id, vantles, games, game, any, none };
  struct Level {
    Frame kind;
    std::size_t items = 0;
  };

  // What the value about to be read is: set by the last key inside objects, by the position
  // inside the root array.
  Want next_want() {
    // The stack is empty both before the root opens and after it closes; done_ tells the two
    // apart.
    if (stack_.empty()) return done_ ? Want::none : Want::root;
    Level& top = stack_.back();
    // Whatever is nested in a skipped member is skipped too, which is why a skipped object or
    // array still pushes a frame: its end must pop that one and not the frame around it.
    if (top.kind == Frame::skip) return Want::any;
    if (top.kind == Frame::root_array) {
      // For ["u1", {}] the string is taken at position 0 as the user id and the object at 1 as the
      // vantles; a third element gets Want::none and fails.
      const std::size_t at = top.items++;
      return at == 0 ? Want::user_id : at == 1 ? Want::vantles : Want::none;
    }
    return std::exchange(want_, Want::none);
  }

  // A bare scalar as the whole text, or a null given for "vantles", also falls to the default and
  // is refused.
  bool scalar(string_t* text, bool is_null = true) {
    switch (next_want()) {
      case Want::user_id:
        if (is_null) return true;
        if (!text) return false;
        file.userId = std::move(*text);
        return true;
      case Want::game:
        if (!text) return false;
        file.vantles[fingerprint_][game_] = std::move(*text);
        return true;
      case Want::any:
        return true;
      default:
        return false;
    }
  }

  bool once(bool& seen, Want want) {
    if (seen) return false;
    seen = true;
    want_ = want;
    return true;
  }

  bool push(Frame kind) {
    stack_.push_back(Level{kind});
    return true;
  }

  bool pop() {
    stack_.pop_back();
    // Only the close of the outermost object or array empties the stack, so done_ means that the
    // whole root was read.
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::vector<Level> stack_;
  Want want_ = Want::none;
  bool seen_user_ = false;
  bool seen_vantles_ = false;
  bool done_ = false;
  std::string fingerprint_;
  std::string game_;
};

// A UUID prints as 36 characters, hence the buffer of 37 with its terminator; without the four
// dashes 32 hex digits remain.
std::string random_hex32() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  std::string out;
  for (char c : std::string_view(text))
    if (c != '-') out += c;
  return out;
}

// Must run straight after the failing call, before another call can change errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::optional<std::string> read_whole(const fs::path& path) {
  return platform::fs::read_regular_file(path, kMaxWatchFileBytes);
}

// When the size cannot be read the answer is false, so a missing file is not taken for one to move
// aside.
bool oversized_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && size > kMaxWatchFileBytes;
}

// A file that no longer reads is kept beside the new one rather than silently replaced; one too
// large to read is moved there whole.
std::expected<void, std::error_code> keep_unreadable_aside(const fs::path& path) {
  auto text = read_whole(path);
  // With text, parsing decides whether there is something to keep. Without text, only a file over
  // the limit goes on; a missing file returns here.
  if (text ? parse_agent_file(*text).has_value() : !oversized_file(path)) return {};
  fs::path aside = path;
  // The suffix is added to the full name: at 1700000000000 ms, watch.json is kept as
  // watch.json.corrupt-1700000000000.
  aside += fmt::format(".corrupt-{}", vantle::now_millis());
  if (text) return platform::fs::write_file_synced(aside, *text);
  // There is no text to copy in this case, and a rename moves the file without reading it.
  if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::string serialize_agent_file(const File& file) {
  // ordered_json keeps the order of insertion, so the byte order of the maps carries over to the
  // text.
  nlohmann::ordered_json vantles = nlohmann::ordered_json::object();
  for (const auto& [fingerprint, seen] : file.vantles) {
    nlohmann::ordered_json games = nlohmann::ordered_json::object();
    for (const auto& [key, build] : seen) games[key] = build;
    vantles[fingerprint] = std::move(games);
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["userId"] = file.userId ? nlohmann::ordered_json(*file.userId) : nullptr;
  root["vantles"] = std::move(vantles);
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8; the default handler
  // would throw here.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<File> parse_agent_file(std::string_view text) {
  WatchReader reader;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !reader.complete()) return std::nullopt;
  return std::move(reader.file);
}

File read_agent_file(const fs::path& path) {
  auto text = read_whole(path);
  if (!text) return {};
  auto file = parse_agent_file(*text);
  return file ? std::move(*file) : File{};
}

std::expected<void, std::error_code> write_agent_file(const fs::path& path, const File& file) {
  // A bare file name has an empty parent, and then there is no folder to make.
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    if (auto made = platform::fs::make_private_folder(folder); !made) return made;
  }
  // Has to come before the rename below, which would destroy the content that did not parse.
  if (auto kept = keep_unreadable_aside(path); !kept) return kept;

  fs::path tmp = path;
  // The extension is swapped, not added: watch.json gets a sibling watch.<32 hex digits>.tmp.
  // Staying in the same folder lets the rename replace the target in one step.
  tmp.replace_extension(random_hex32() + ".tmp");
  auto written = platform::fs::write_file_synced(tmp, serialize_agent_file(file));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = std::unexpected(last_error());
  // Runs after a failed write as well as a failed rename. The error is already stored in written,
  // so unlink may change errno.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

std::expected<bool, std::error_code> prune_agent_file(const fs::path& path,
                                                      const std::set<std::string>& paired) {
  File file = read_agent_file(path);
  const auto dropped = std::erase_if(
      file.vantles, [&](const auto& member) { return !paired.contains(member.first); });
  // A file that does not parse was read as empty, so nothing is dropped and it stays as it is.
  // With a and b in the file and only b paired, one member goes and the rest is written back.
  if (dropped == 0) return false;
  auto written = write_agent_file(path, file);
  if (!written) return std::unexpected(written.error());
  return true;
}

}  // namespace quorvel::agent
