/*
 * Gives the updater tests temporary folders, plain file access and real signatures made by the
 * minisign program. Key pairs are written to files, the signing helpers pass those files to the
 * program through run_program, and the signature it writes is read back as text. A failed write or
 * a failed run of the tool throws, so a test does not go on with half-made data.
 */
#include "updater_support.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quorvel::platform::updater::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so the name must be a writable string and is stored only
  // afterwards.
  std::string name = (std::filesystem::temp_directory_path() / "quorvel-updater-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

// Uses the error_code overloads throughout, because an exception leaving a destructor would end
// the test program.
TempDir::~TempDir() {
  std::error_code ec;
  // A test may leave a folder read-only; open it again so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Happens before the next increment enters this folder, so even one without read permission
    // can be walked.
    if (it->is_directory(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends: 4
  // bytes need 9, and the resize to n = 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns the exit code, or -1 if the program did not start, could not be waited for or was ended
// by a signal.
int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp wants writable strings; `args` points into this copy, which must stay unchanged
  // until the call.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no input to read, a program that asks a question gets end of file instead of blocking the
  // tests.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MinisignKey make_minisign_key(const std::filesystem::path& folder, std::string_view name) {
  // -W leaves the secret key without a password, so signing later needs no prompt; -f overwrites
  // existing files.
  MinisignKey key{folder / (std::string(name) + ".pub"), folder / (std::string(name) + ".key")};
  if (run_program({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s",
                   key.secret_file.string()}) != 0)
    throw std::runtime_error("minisign -G failed");
  return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          std::optional<std::string> trusted_comment) {
  const std::filesystem::path out = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S",          "-s", key.secret_file.string(),
                                "-m",       file.string(), "-x", out.string()};
  if (legacy) argv.push_back("-l");
  if (trusted_comment) {
    argv.push_back("-t");
    argv.push_back(*trusted_comment);
  }
  if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(out);
}

// The folder is gone on return; only the encoded text outlives it.
std::string signature_base64(const MinisignKey& key, std::string_view bytes) {
  TempDir dir;
  write_file(dir / "package", bytes);
  return base64(minisign_sign(key, dir / "package"));
}

}  // namespace quorvel::platform::updater::test
