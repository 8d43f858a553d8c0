// A secret store held in memory, for tests: it keeps entries like the keychain does, counts
// calls, and fails on request the way the keychain fails.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/secret_store.hpp"

namespace quorvel::cloud {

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

}  // namespace quorvel::cloud
