/*
 * Checks secret names, carries blocking store calls to the runtime's blocking pool, and implements
 * the in-memory store. The free functions take shared ownership of the store, which keeps it alive
 * while a call is awaited. An exception thrown by an awaited store call becomes the interrupted
 * Backend error. In the memory store a single mutex guards the entries, the planned failures and
 * the call counts.
 */
#include "secret_store.hpp"

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "text/ascii.hpp"

namespace quorvel::core {

namespace {

StoreError interrupted() {
  return StoreError::backend(std::string(keychain_text::interrupted));
}

bool name_byte(char c) {
  return platform::text::is_alnum(c) || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string fmt_store_error(const StoreError& error) {
  if (error.is_invalid_name()) return "that is not a name a secret can be kept under";
  // std::get throws on the wrong alternative; with InvalidName handled above, Backend is the only
  // one left.
  return fmt::format("the secret store failed: {}", std::get<StoreError::Backend>(error.kind).text);
}

bool valid_entry_name(std::string_view name) {
  // The size is in bytes: 128 passes and 129 fails. ".env" is refused for its first character,
  // "a/b" by the loop for its slash.
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name)
    if (!name_byte(c)) return false;
  return true;
}

// Each wrapper owns copies of its arguments, and the call is a named value before the co_await:
// a temporary closure inside a co_await expression is not safe with every compiler we build with.
template <class R, class Call>
boost::asio::awaitable<std::expected<R, StoreError>> run_blocking(Call call) {
  std::expected<R, StoreError> result = std::unexpected(interrupted());
  try {
    result = co_await platform::blocking(std::move(call));
  } catch (...) {
    result = std::unexpected(interrupted());
  }
  co_return result;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> SecretStore::read(
    std::string name) {
  // The closure holds a bare `this`, so the store must outlive the awaited call; read_secret()
  // sees to that by keeping its shared_ptr in the coroutine frame.
  auto call = [this, name = std::move(name)] { return get(name); };
  co_return co_await run_blocking<std::optional<std::string>>(std::move(call));
}

boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> read_secret(
    std::shared_ptr<SecretStore> store, std::string name) {
  std::expected<std::optional<std::string>, StoreError> result = std::unexpected(interrupted());
  try {
    // read() is virtual and an override need not go through run_blocking, so exceptions are caught
    // here as well.
    result = co_await store->read(std::move(name));
  } catch (...) {
    result = std::unexpected(interrupted());
  }
  co_return result;
}

boost::asio::awaitable<std::expected<void, StoreError>> store_secret(
    std::shared_ptr<SecretStore> store, std::string name, std::string text) {
  // The closure owns the store and both texts, so the views passed to set() stay valid on the
  // pool's thread.
  auto call = [store = std::move(store), name = std::move(name), text = std::move(text)] {
    return store->set(name, text);
  };
  co_return co_await run_blocking<void>(std::move(call));
}

boost::asio::awaitable<std::expected<void, StoreError>> delete_secret(
    std::shared_ptr<SecretStore> store, std::string name) {
  auto call = [store = std::move(store), name = std::move(name)] { return store->remove(name); };
  co_return co_await run_blocking<void>(std::move(call));
}

std::optional<StoreError> MemorySecretStore::failure(Op op, std::string_view name) const {
  // A failure planned for this exact name wins over one planned for every name, which is kept
  // under the empty name. The caller must already hold mutex_; locking it again here would be
  // undefined behaviour.
  if (auto it = failures_.find({op, std::string(name)}); it != failures_.end()) return it->second;
  if (auto it = failures_.find({op, std::string()}); it != failures_.end()) return it->second;
  return std::nullopt;
}

std::expected<std::optional<std::string>, StoreError> MemorySecretStore::get(
    std::string_view name) {
  std::lock_guard lock(mutex_);
  // Counted before the checks, so refused and failing calls are included. The name check comes
  // next, so an invalid name gives InvalidName even when a failure is planned.
  ++calls_[Op::get];
  if (!valid_entry_name(name)) return std::unexpected(StoreError::invalid_name());
  if (auto error = failure(Op::get, name)) return std::unexpected(*error);
  auto it = entries_.find(std::string(name));
  // An entry holding empty text reads as missing here, while peek() still returns it.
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
  // Erasing an absent name does nothing, so removing the same entry twice succeeds both times.
  entries_.erase(std::string(name));
  return {};
}

void MemorySecretStore::fail(Op op, std::string name, StoreError error) {
  std::lock_guard lock(mutex_);
  // A second plan for the same operation and name replaces the first.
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
  // Neither checks the name nor counts a call, so an entry can be placed under a name that set()
  // would refuse.
  entries_[name] = std::move(text);
}

std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

int MemorySecretStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  // Uses find because operator[] would insert a count and cannot be called on a const map; an
  // operation not yet called gives 0.
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace quorvel::core
