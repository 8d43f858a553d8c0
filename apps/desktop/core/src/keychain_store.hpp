// The secret store over the desktop keychain (platform/keyring): the store's name rules and
// failure texts on top of the Secret Service calls.
#pragma once

#include <string>
#include <string_view>

#include "keyring/keyring.hpp"
#include "secret_store.hpp"

namespace quorvel::core {

// The application identifier; the keychain service name of every entry.
inline constexpr std::string_view keychain_service = "app.quorvel.desktop";

class KeychainStore final : public SecretStore {
 public:
  explicit KeychainStore(std::string service = std::string(keychain_service));

  std::expected<std::optional<std::string>, StoreError> get(std::string_view name) override;
  std::expected<void, StoreError> set(std::string_view name, std::string_view text) override;
  std::expected<void, StoreError> remove(std::string_view name) override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> read(
      std::string name) override;

  const std::string& service() const { return keyring_.service(); }

 private:
  platform::keyring::Keyring keyring_;
};

// The text of a keychain failure, by its kind (one of keychain_text).
std::string_view keychain_failure_text(platform::keyring::Failure failure);

}  // namespace quorvel::core
