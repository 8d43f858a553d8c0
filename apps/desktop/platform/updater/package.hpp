// The downloaded package: its signature checked, then installed over the running executable.
// Only a package whose signature verified can be installed, and it reaches the executable's
// name only by an atomic rename once it is complete on the disk.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/error.hpp"
#include "updater/minisign.hpp"

namespace quorvel::platform::updater {

// Package bytes whose minisign signature verified against the updater's key.
class VerifiedPackage {
 public:
  std::string_view bytes() const { return bytes_; }

 private:
  explicit VerifiedPackage(std::string bytes) : bytes_(std::move(bytes)) {}
  friend std::expected<VerifiedPackage, Error> verify_package(std::string, std::string_view,
                                                              const PublicKey&);
  std::string bytes_;
};

// Checks `bytes` against `signature` (the base64 of a minisign signature file). Blocking: the
// digest of a large package takes a while.
std::expected<VerifiedPackage, Error> verify_package(std::string bytes, std::string_view signature,
                                                     const PublicKey& key);

// Writes the package to a temporary file in the executable's folder, sets mode 0755, flushes it
// to the disk and renames it over `executable`. A running process keeps its old image. On a
// failure the temporary file is removed and `executable` is untouched. A refusal of the system
// (a folder this user may not write included) fails with `permission`, a read-only file system
// or the file on another mount with `read_only`, anything else with `file`. Blocking.
std::expected<void, Error> install_package(const VerifiedPackage& package,
                                           const std::filesystem::path& executable);

}  // namespace quorvel::platform::updater
