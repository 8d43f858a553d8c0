/*
 * Keeps secrets in a map and can be told to fail. Each of get, set and remove takes the lock,
 * counts the call, checks the name and then looks for a planned failure, so a rejected or failing
 * call is counted but leaves the entries unchanged. peek, put and entries take the same lock but
 * go straight to the map.
 */
#include "cloud/memory_secret_store.hpp"

namespace quorvel::cloud {

// The caller must already hold mutex_: it is not recursive, so this method cannot take it again. A
// failure set for the exact name wins over one set under the empty name.
std::optional<StoreError> MemorySecretStore::failure(Op op, std::string_view name) const {
  if (auto it = failures_.find({op, std::string(name)}); it != failures_.end()) return it->second;
  if (auto it = failures_.find({op, std::string()}); it != failures_.end()) return it->second;
  return std::nullopt;
}

std::expected<std::optional<std::string>, StoreError> MemorySecretStore::get(
    std::string_view name) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::get];
  if (!valid_entry_name(name)) return std::unexpected(StoreError::invalid_name());
  if (auto error = failure(Op::get, name)) return std::unexpected(*error);
  auto it = entries_.find(std::string(name));
  // An entry holding empty text reads as absent here, while peek still returns it as an empty
  // string.
  if (it == entries_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::expected<void, StoreError> MemorySecretStore::set(std::string_view name,
                                                       std::string_view text) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::set];
  if (!valid_entry_name(name)) return std::unexpected(StoreError::invalid_name());
  if (auto error = failure(Op::set, name)) return std::unexpected(*error);
  entries_[std::string(name)] = std::string(text);
  return {};
}

std::expected<void, StoreError> MemorySecretStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::remove];
  if (!valid_entry_name(name)) return std::unexpected(StoreError::invalid_name());
  if (auto error = failure(Op::remove, name)) return std::unexpected(*error);
  entries_.erase(std::string(name));
  return {};
}

void MemorySecretStore::fail(Op op, std::string name, StoreError error) {
  std::lock_guard lock(mutex_);
  // A second failure for the same operation and name replaces the first.
  failures_.insert_or_assign({op, std::move(name)}, std::move(error));
}

void MemorySecretStore::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::optional<std::string> MemorySecretStore::peek(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::put(const std::string& name, std::string text) {
  std::lock_guard lock(mutex_);
  entries_[name] = std::move(text);
}

std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

int MemorySecretStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace quorvel::cloud
