// Helpers for the updater's tests: a temporary folder, and keys and signatures made by Debian's
// minisign tool at test time (no key material is committed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::updater::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string base64(std::string_view bytes);

// Runs a program with its standard input from /dev/null; answers its exit status (-1 when it
// could not be started or did not exit normally).
int run_program(const std::vector<std::string>& argv);

// A key pair made with `minisign -G -W` (no password) in `folder`.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text() const { return read_file(public_file); }
  // The public-key file as one line of base64, the form the updater settings carry.
  std::string public_base64() const { return base64(public_text()); }
};
MinisignKey make_minisign_key(const std::filesystem::path& folder, std::string_view name);

// The text of the signature file that `minisign -S` makes for `file` (`-l`: the legacy form).
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          bool legacy = false,
                          std::optional<std::string> trusted_comment = std::nullopt);

// The base64 of `key`'s signature of `bytes`, the form an update feed carries.
std::string signature_base64(const MinisignKey& key, std::string_view bytes);

}  // namespace quorvel::platform::updater::test
