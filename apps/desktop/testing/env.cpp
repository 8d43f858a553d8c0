/*
 * Saves the variables it changes and puts them back on destruction, where one that was absent
 * before is unset again and not left empty.
 */
#include "env.hpp"

#include <stdlib.h>

namespace quorvel::testing {

EnvOverride::EnvOverride(
    std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name);
    // Copied before the change, as setenv may invalidate the text getenv returned.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

EnvOverride::~EnvOverride() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void clear_proxy_env() {
  for (const char* name : kProxyVariables) ::unsetenv(name);
}

}  // namespace quorvel::testing
