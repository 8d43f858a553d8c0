// The desktop keyring: the freedesktop Secret Service on the session bus, through libsecret.
// Each entry is an item of the default collection whose attributes "service" and "username"
// hold the service name and the entry's name. Every call but read() blocks: run it on the
// blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quorvel::platform::keyring {

// What kind of failure the Secret Service reported.
enum class Failure : std::uint8_t {
  platform_failure,   // the service answered with an error of its protocol, or an unknown one
  no_storage_access,  // the service could not be reached, or the collection stayed locked
  no_entry,           // the item went away
  bad_encoding,       // the stored value is not UTF-8 text
  bad_format,         // the keyring's file could not be read
  too_long,           // the value is too long for the bus
  invalid,            // the service refused the call's arguments
  ambiguous,          // more than one item has the entry's attributes
  no_default_store,   // nobody on the bus answers for the Secret Service
  other,
};

class Keyring {
 public:
  explicit Keyring(std::string service);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The entry's text; none when there is no item or its value is empty.
  std::expected<std::optional<std::string>, Failure> get(std::string_view name);
  // get() without holding a thread while the bus answers: once the connection is made and the
  // entry was read before, the calls go out from the caller's thread and their replies come back
  // to the caller's executor. Whatever needs more than that one exchange (the first read, another
  // item than last time, a locked one) is get() on the blocking pool.
  boost::asio::awaitable<std::expected<std::optional<std::string>, Failure>> read(std::string name);
  // Replaces the value of the one item, or makes one in the default collection.
  std::expected<void, Failure> set(std::string_view name, std::string_view text);
  // No item counts as done.
  std::expected<void, Failure> remove(std::string_view name);

  const std::string& service() const { return service_; }

 private:
  struct Connection;
  // The Secret Service connection, made on first use; a failure to make it is kept and
  // answered by every later call without asking the bus again.
  std::expected<Connection*, Failure> connection();

  std::string service_;
  std::once_flag once_;
  std::unique_ptr<Connection> connection_;
  // The connection once it is made, for read() to use without waiting for it.
  std::atomic<Connection*> ready_{nullptr};
  std::optional<Failure> connect_failure_;
};

}  // namespace quorvel::platform::keyring
