/*
 * Checks entry names, words store failures and offers the store's get, set and remove as
 * coroutines. Each of these packs its arguments into a closure, which run_blocking hands to
 * platform::blocking and awaits. An exception on that way comes back as an ordinary StoreError.
 */
#include "cloud/secret_store.hpp"

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "text/ascii.hpp"

namespace quorvel::cloud {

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
  // std::get throws for any other alternative, so a further kind of error needs its own case
  // before this line.
  return fmt::format("the secret store failed: {}", std::get<StoreError::Backend>(error.kind).text);
}

// Takes 1 to 128 bytes without a leading dot: "session-access" passes, while ".session" and "a/b"
// do not.
bool valid_entry_name(std::string_view name) {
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
    // Callers therefore check only the returned value; the exception's own text is lost.
    result = std::unexpected(interrupted());
  }
  co_return result;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> read_secret(
    std::shared_ptr<SecretStore> store, std::string name) {
  // The closure shares ownership of the store, which thus lives until the call is over even if the
  // caller lets go of it.
  auto call = [store = std::move(store), name = std::move(name)] { return store->get(name); };
  co_return co_await run_blocking<std::optional<std::string>>(std::move(call));
}

boost::asio::awaitable<std::expected<void, StoreError>> store_secret(
    std::shared_ptr<SecretStore> store, std::string name, std::string text) {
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

}  // namespace quorvel::cloud
