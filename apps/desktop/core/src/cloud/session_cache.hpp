// The signed-in session's records and the in-memory cache of them behind the session lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/async.hpp"

namespace quorvel::cloud {

// The keyring entry "session".
struct StoredSession {
  std::string refreshToken;
  std::int64_t refreshTokenExpiresAt = 0;  // milliseconds since the Unix epoch
  std::string sessionId;
  std::string userId;
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// The keyring entry "session-access".
struct AccessToken {
  std::string accessToken;
  std::int64_t accessTokenExpiresAt = 0;  // milliseconds since the Unix epoch
  friend bool operator==(const AccessToken&, const AccessToken&) = default;
};

struct TokenUser {
  std::string id;
  friend bool operator==(const TokenUser&, const TokenUser&) = default;
};

// The cloud's answer that starts or refreshes a session.
struct TokenPair {
  std::string accessToken;
  std::int64_t accessTokenExpiresAt = 0;
  std::string refreshToken;
  std::int64_t refreshTokenExpiresAt = 0;
  std::string sessionId;
  TokenUser user;
  friend bool operator==(const TokenPair&, const TokenPair&) = default;
};

struct SessionCache {
  std::optional<StoredSession> session;
  std::optional<AccessToken> access;
  bool loaded = false;  // whether the secret store has been read
};

// Holds the session lock; the cache is reachable only through it.
class SessionGuard {
 public:
  SessionGuard(platform::AsyncLockGuard lock, SessionCache& cache)
      : lock_(std::move(lock)), cache_(&cache) {}
  SessionCache& operator*() const { return *cache_; }
  SessionCache* operator->() const { return cache_; }

 private:
  platform::AsyncLockGuard lock_;
  SessionCache* cache_;
};

// The one session lock: asynchronous, served in the order asked, so it can be held across a
// refresh request and the keyring writes without blocking a thread.
class SessionLock {
 public:
  boost::asio::awaitable<SessionGuard> lock() {
    auto guard = co_await mutex_.lock();
    co_return SessionGuard(std::move(guard), cache_);
  }

 private:
  platform::AsyncMutex mutex_;
  SessionCache cache_;
};

}  // namespace quorvel::cloud
