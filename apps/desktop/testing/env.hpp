// The process environment of a test: overrides undone at the end, and no proxy settings of the
// machine reaching a test's loopback requests.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::testing {

// Sets (or, with no value, unsets) environment variables for its lifetime, restoring the old
// values after.
class EnvOverride {
 public:
  EnvOverride(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The proxy variables every HTTP client may read: http_proxy, https_proxy, all_proxy and
// no_proxy, in both cases.
inline constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                  "HTTPS_PROXY", "ALL_PROXY",  "all_proxy",
                                                  "no_proxy",    "NO_PROXY"};

// Unsets every proxy variable for the rest of the process.
void clear_proxy_env();

}  // namespace quorvel::testing
