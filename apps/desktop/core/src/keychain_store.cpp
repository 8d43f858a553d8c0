/*
 * Puts the store's rules around the keyring: each operation checks the entry name first, passes
 * the call to the one keyring object, and turns a keyring failure into a Backend error whose text
 * is chosen by the failure's kind. Callers therefore see the same StoreError values from the
 * blocking get and the awaitable read.
 */
#include "keychain_store.hpp"

#include <utility>

namespace quorvel::core {

namespace {

namespace kt = keychain_text;
using platform::keyring::Failure;

StoreError backend(Failure failure) {
  return StoreError::backend(std::string(keychain_failure_text(failure)));
}

}  // namespace

std::string_view keychain_failure_text(Failure failure) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added later; `other` and a value outside the enum both reach the return below.
  switch (failure) {
    case Failure::platform_failure:
      return kt::platform_failure;
    case Failure::no_storage_access:
      return kt::no_storage_access;
    case Failure::no_entry:
      return kt::no_entry;
    case Failure::bad_encoding:
      return kt::bad_encoding;
    case Failure::bad_format:
      return kt::bad_format;
    case Failure::too_long:
      return kt::too_long;
    case Failure::invalid:
      return kt::invalid;
    case Failure::ambiguous:
      return kt::ambiguous;
    case Failure::no_default_store:
      return kt::no_default_store;
    case Failure::other:
      break;
  }
  return kt::other;
}

KeychainStore::KeychainStore(std::string service) : keyring_(std::move(service)) {}

std::expected<std::optional<std::string>, StoreError> KeychainStore::get(std::string_view name) {
  if (!valid_entry_name(name)) return std::unexpected(StoreError::invalid_name());
  auto text = keyring_.get(name);
  if (!text) return std::unexpected(backend(text.error()));
  return std::move(*text);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> KeychainStore::read(
    std::string name) {
  // The name is checked before it is moved into the keyring call. This override awaits the keyring
  // directly, in place of the base class's get() on the blocking pool.
  if (!valid_entry_name(name)) co_return std::unexpected(StoreError::invalid_name());
  auto text = co_await keyring_.read(std::move(name));
  if (!text) co_return std::unexpected(backend(text.error()));
  co_return std::move(*text);
}

std::expected<void, StoreError> KeychainStore::set(std::string_view name, std::string_view text) {
  if (!valid_entry_name(name)) return std::unexpected(StoreError::invalid_name());
  auto done = keyring_.set(name, text);
  if (!done) return std::unexpected(backend(done.error()));
  return {};
}

std::expected<void, StoreError> KeychainStore::remove(std::string_view name) {
  if (!valid_entry_name(name)) return std::unexpected(StoreError::invalid_name());
  auto done = keyring_.remove(name);
  if (!done) return std::unexpected(backend(done.error()));
  return {};
}

}  // namespace quorvel::core
