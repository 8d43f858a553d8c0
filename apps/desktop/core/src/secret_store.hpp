// Where the core keeps its secrets (the signed-in session, each Vantle's pairing token): a
// small blocking interface, so nothing else depends on the keychain itself, the asynchronous
// wrappers through which every caller reaches it on the blocking pool, and a store held in
// memory for tests. The keychain's store is in keychain_store.hpp.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace quorvel::core {

// The failure of a secret-store call.
struct StoreError {
  struct InvalidName {
    friend bool operator==(const InvalidName&, const InvalidName&) = default;
  };
  struct Backend {
    std::string text;  // what the keychain's failure was, by its kind
    friend bool operator==(const Backend&, const Backend&) = default;
  };
  std::variant<InvalidName, Backend> kind;

  static StoreError invalid_name() { return StoreError{InvalidName{}}; }
  static StoreError backend(std::string text) { return StoreError{Backend{std::move(text)}}; }

  bool is_invalid_name() const { return std::holds_alternative<InvalidName>(kind); }
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// "that is not a name a secret can be kept under", or "the secret store failed: {}".
std::string fmt_store_error(const StoreError& error);

// The texts of the keychain's failure kinds, shared by every store so that a test store
// can fail the way the keychain does.
namespace keychain_text {
inline constexpr std::string_view platform_failure = "the keychain reported a failure";
inline constexpr std::string_view no_storage_access = "the keychain could not be opened";
inline constexpr std::string_view no_entry = "there is no such entry";
inline constexpr std::string_view bad_encoding = "the stored value is not text";
inline constexpr std::string_view bad_format = "the keychain failed";
inline constexpr std::string_view too_long = "the value is too long for this keychain";
inline constexpr std::string_view invalid = "the keychain refused the entry's name";
inline constexpr std::string_view ambiguous = "more than one entry matches";
inline constexpr std::string_view no_default_store = "this system has no keychain this app can use";
inline constexpr std::string_view other = "the keychain failed";
inline constexpr std::string_view interrupted = "the call was interrupted";
}  // namespace keychain_text

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", the first not ".".
bool valid_entry_name(std::string_view name);

// Three blocking operations; always called on the blocking pool (see the wrappers below).
// A missing entry is never an error: get answers none and delete counts it as done.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<std::optional<std::string>, StoreError> get(std::string_view name) = 0;
  virtual std::expected<void, StoreError> set(std::string_view name, std::string_view text) = 0;
  // `delete` is a keyword; this is the store's delete operation.
  virtual std::expected<void, StoreError> remove(std::string_view name) = 0;

  // get() for read_secret(): here on the blocking pool; a store that can wait for the answer
  // without holding a thread does that instead.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> read(
      std::string name);
};

// The asynchronous forms every caller uses: each runs the store's call on the runtime's
// blocking pool and waits without blocking the caller's thread. A call that was lost gives
// Backend "the call was interrupted".
boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> read_secret(
    std::shared_ptr<SecretStore> store, std::string name);
boost::asio::awaitable<std::expected<void, StoreError>> store_secret(
    std::shared_ptr<SecretStore> store, std::string name, std::string text);
boost::asio::awaitable<std::expected<void, StoreError>> delete_secret(
    std::shared_ptr<SecretStore> store, std::string name);

// A secret store held in memory, for tests: it keeps entries like the keychain does, counts
// calls, and fails on request the way the keychain fails.
class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { get, set, remove };

  std::expected<std::optional<std::string>, StoreError> get(std::string_view name) override;
  std::expected<void, StoreError> set(std::string_view name, std::string_view text) override;
  std::expected<void, StoreError> remove(std::string_view name) override;

  // Makes every later call of `op` on `name` (every name when empty) fail with `error`,
  // until cleared.
  void fail(Op op, std::string name, StoreError error);
  void clear_failures();

  // The entry as stored, bypassing failures and counters.
  std::optional<std::string> peek(const std::string& name) const;
  void put(const std::string& name, std::string text);
  std::map<std::string, std::string> entries() const;

  // How many calls of `op` reached the store (failed ones included).
  int calls(Op op) const;

 private:
  std::optional<StoreError> failure(Op op, std::string_view name) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::map<std::pair<Op, std::string>, StoreError> failures_;
  std::map<Op, int> calls_;
};

}  // namespace quorvel::core
