// The secret store over the desktop keychain: the freedesktop Secret Service on the session
// bus, through libsecret. Each entry is an item of the default collection whose attributes
// "service" and "username" hold the service name and the entry's name.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cloud/secret_store.hpp"

namespace quorvel::cloud {

// The application identifier; the keychain service name of every entry.
inline constexpr std::string_view keychain_service = "app.quorvel.desktop";

class KeychainStore final : public SecretStore {
 public:
  explicit KeychainStore(std::string service = std::string(keychain_service));
  ~KeychainStore() override;
  KeychainStore(const KeychainStore&) = delete;
  KeychainStore& operator=(const KeychainStore&) = delete;

  std::expected<std::optional<std::string>, StoreError> get(std::string_view name) override;
  std::expected<void, StoreError> set(std::string_view name, std::string_view text) override;
  std::expected<void, StoreError> remove(std::string_view name) override;

  const std::string& service() const { return service_; }

 private:
  struct Connection;
  // The Secret Service connection, made on first use; a failure to make it is kept and
  // answered by every later call without asking the bus again.
  std::expected<Connection*, StoreError> connection();

  std::string service_;
  std::once_flag once_;
  std::unique_ptr<Connection> connection_;
  std::optional<StoreError> connect_failure_;
};

}  // namespace quorvel::cloud
