// A temporary folder of one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::testing {

class TempDir {
 public:
  // A new folder "<prefix>-XXXXXX" in the system's temporary folder; throws when none can be made.
  explicit TempDir(std::string_view prefix = "quorvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

  // Writes a file below the folder, making its missing parents.
  void write(const std::filesystem::path& relative, std::string_view text) const;
  // A file's bytes ("" when it cannot be read).
  std::string read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::testing
