/*
 * Gives a benchmark a desktop session of its own, runs programs in it and measures what their
 * process trees hold in memory. ensure_display_and_bus comes first, since it may replace the whole
 * process; its returning branch also makes this process the subreaper that stop_tree counts on. A
 * Scratch then supplies the environment list for launch, and the process id launch returns is the
 * root that tree_memory and stop_tree take. Both find the descendants through process_tree, which
 * reads the parent links from /proc afresh on each call, so its result is a snapshot that goes
 * stale as processes start and end.
 */
#include "common/bench_common.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>

extern char** environ;

namespace quorvel::bench {
namespace fs = std::filesystem;

void ensure_display_and_bus(int argc, char** argv) {
  // Under the two wrappers both variables are set, so the restarted program takes this branch and
  // does not restart again. Only presence counts: an empty value passes too.
  if (std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // Processes a killed program leaves behind come to us, so they can be found and reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return;
  }
  // Resolved here because inside the wrappers /proc/self/exe would name the wrapper, not this
  // program.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The wrappers nest: the bus session runs xvfb-run, which runs this program with its original
  // arguments.
  std::vector<char*> args{const_cast<char*>("dbus-run-session"),
                          const_cast<char*>("--"),
                          const_cast<char*>("xvfb-run"),
                          const_cast<char*>("-a"),
                          const_cast<char*>("-s"),
                          const_cast<char*>("-screen 0 1280x1024x24 -nolisten tcp"),
                          self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached only when execvp failed; on success it does not return.
  std::perror("dbus-run-session");
  std::exit(1);
}

Scratch::Scratch() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/quorvel-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  root_ = pattern;
  for (const char* sub : {"home", "config", "data", "cache"}) fs::create_directories(root_ / sub);
}

Scratch::~Scratch() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::vector<std::string> Scratch::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The whole XDG_ prefix goes, so XDG_RUNTIME_DIR is dropped as well, and nothing below sets it
    // again.
    if (entry.starts_with("QUORVEL_") || entry.starts_with("HOME=") || entry.starts_with("XDG_")) {
      continue;
    }
    env.emplace_back(entry);
  }
  for (std::string item :
       {"HOME=" + (root_ / "home").string(), "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        std::string("WEBKIT_DISABLE_DMABUF_RENDERER=1"), std::string("NO_AT_BRIDGE=1"),
        std::string("GDK_BACKEND=x11")}) {
    env.push_back(std::move(item));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void Scratch::apply_to_this_process() const {
  // The list holds copies, so setenv may change environ during the loop. Splitting at the first
  // '=' keeps later ones in the value: A=b=c sets A to b=c.
  for (const auto& entry : environment()) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
}

bool Scratch::start_keyring() const {
  auto run = root_ / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  // The password reaches the daemon on standard input; -n leaves off the newline, which would
  // otherwise be sent with it.
  std::string command = "env HOME='" + (root_ / "home").string() + "' XDG_DATA_HOME='" +
                        (root_ / "data").string() + "' XDG_RUNTIME_DIR='" + run.string() +
                        "' sh -c 'echo -n bench | gnome-keyring-daemon --daemonize --unlock "
                        "--components=secrets' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  // The daemon takes its bus name a moment later; a call before then would have the bus start
  // another daemon in the real home. NameHasOwner asks without starting anything.
  for (int i = 0; i < 500; ++i) {
    if (std::system("gdbus call --session --dest org.freedesktop.DBus --object-path "
                    "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                    "org.freedesktop.secrets 2>/dev/null | grep -q true") == 0)
      return true;
    // 500 tries with 20 ms after each wait at least 10 s before giving up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // execve wants mutable char pointers, so they point into these copies. All of it is built before
  // the fork, so the child only makes system calls and never needs an allocator lock that another
  // thread may have held.
  std::vector<std::string> args_text = argv;
  std::vector<std::string> env_text = env;
  std::vector<char*> args;
  for (auto& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The group gets the child's own pid as its number, which lets stop_tree signal -root.
    setpgid(0, 0);
    // There is no PATH search here: the first argument must be a path.
    execve(args[0], args.data(), envp.data());
    // A failed exec shows only as exit status 127, as the parent already has a valid pid. _exit
    // leaves the stdio buffers copied from the parent unwritten, so their text does not appear
    // twice.
    _exit(127);
  }
  return pid;
}

namespace {

// Parent of every process now running.
std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name may hold spaces and parentheses: the fields after it follow the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    long ppid = 0;
    // In "42 (a) b) S 7" the last ')' is at index 8, so the scan starts at the S at 10, skips it
    // and reads parent 7. The skipped %*c is not counted, hence the comparison with 1.
    if (std::sscanf(stat.c_str() + close + 2, "%*c %ld", &ppid) != 1) continue;
    out.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string path;
  long rss_kib = 0;
  long pss_kib = 0;
};

std::vector<Mapping> read_smaps(pid_t pid) {
  std::vector<Mapping> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(in, line);) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    // A field line has a colon right before its first space, as in "Rss:   12 kB"; a mapping's
    // header has an address digit there.
    if (line[space - 1] != ':') {
      // "start-end perms offset dev inode   path"
      Mapping m;
      char* rest = nullptr;
      m.start = std::strtoull(line.c_str(), &rest, 16);
      if (*rest == '-') m.end = std::strtoull(rest + 1, nullptr, 16);
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      // Takes the rest of the line, so a path with spaces stays whole; an anonymous mapping leaves
      // it empty.
      std::getline(fields >> std::ws, m.path);
      out.push_back(std::move(m));
    } else if (!out.empty()) {
      long kib = std::strtol(line.c_str() + space, nullptr, 10);
      // The colon in the prefix keeps fields such as Pss_Dirty from overwriting the figure.
      if (line.starts_with("Rss:")) out.back().rss_kib = kib;
      if (line.starts_with("Pss:")) out.back().pss_kib = kib;
    }
  }
  return out;
}

// Mappings whose pages another process may map too: files (libraries, fonts, caches) and shared
// memory. Anonymous memory of exec'd processes is their own.
bool may_be_shared(const Mapping& m) {
  return !m.path.empty() && m.path.front() != '[';
}

// Adds the page frames resident in `m` to `frames`; false when the frames cannot be read.
bool add_frames(int pagemap, const Mapping& m, std::unordered_set<std::uint64_t>& frames) {
  constexpr std::uint64_t kPresent = 1ull << 63;
  constexpr std::uint64_t kFrame = (1ull << 55) - 1;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<std::uint64_t> entries(4096);
  // There is one 8-byte entry per page, read up to 4096 at a time: 16 MiB of addresses with 4 KiB
  // pages. After a short read, `at` moves on only by the pages received.
  for (std::uint64_t at = m.start; at < m.end;) {
    std::size_t count = std::min<std::uint64_t>(entries.size(), (m.end - at) / page);
    // With 4 KiB pages, address 0x10000 is page 16, whose entry lies at offset 128.
    ssize_t got = pread(pagemap, entries.data(), count * sizeof(std::uint64_t),
                        static_cast<off_t>(at / page * sizeof(std::uint64_t)));
    if (got <= 0) return false;
    std::size_t n = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < n; ++i) {
      if (!(entries[i] & kPresent)) continue;
      std::uint64_t frame = entries[i] & kFrame;
      if (frame == 0) return false;  // frame numbers are hidden from this process
      frames.insert(frame);
    }
    at += n * page;
  }
  return true;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  auto children = children_by_parent();
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, hence the index: push_back could invalidate an iterator. A
  // root without children gives a list of just itself.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

void stop_tree(pid_t root) {
  // launch reports failure as -1, and negating that below would address process 1.
  if (root <= 0) return;
  // Listed before the kill, because orphans get a new parent and could no longer be traced back to
  // the root.
  auto tree = process_tree(root);
  kill(-root, SIGKILL);
  // Reaches descendants that moved to another process group.
  for (pid_t pid : tree) kill(pid, SIGKILL);
  waitpid(root, nullptr, 0);
  // Orphans of the program come to this process (a subreaper); give them a moment and reap.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    // This takes any child of the calling process, so the exit status of an unrelated child can be
    // consumed here too.
    pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0) continue;
    // Negative means no child is left to wait for; zero means some remain but none has ended yet.
    if (reaped < 0 || Clock::now() > deadline) break;
    bool alive = false;
    // Signal 0 only tests for existence, and a zombie still counts as existing.
    for (pid_t pid : tree) alive = alive || kill(pid, 0) == 0;
    if (!alive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Pass the field with its colon: the number is parsed from right behind the prefix.
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

TreeMemory tree_memory(pid_t root) {
  TreeMemory total;
  std::unordered_set<std::uint64_t> frames;
  // Once false it stays false, and the unique figure is left at 0 instead of showing a partial
  // count.
  bool frames_readable = true;
  long private_kib = 0;
  for (pid_t pid : process_tree(root)) {
    auto mappings = read_smaps(pid);
    if (mappings.empty()) continue;  // a kernel thread, or gone meanwhile
    ++total.processes;
    int pagemap = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
    frames_readable = frames_readable && pagemap >= 0;
    for (const auto& m : mappings) {
      total.pss_kib += m.pss_kib;
      total.rss_kib += m.rss_kib;
      if (m.rss_kib == 0) continue;
      if (!may_be_shared(m)) {
        private_kib += m.pss_kib;
      } else if (frames_readable) {
        frames_readable = add_frames(pagemap, m, frames);
      }
    }
    if (pagemap >= 0) close(pagemap);
  }
  if (frames_readable) {
    // Two processes with 1000 KiB private each, both mapping the same 250 library pages of 4 KiB,
    // give 2000 + 1000 = 3000 KiB, since the shared set holds each frame once.
    total.unique_kib =
        private_kib + static_cast<long>(frames.size()) * sysconf(_SC_PAGESIZE) / 1024;
  }
  return total;
}

bool file_has_line(const fs::path& file, std::string_view line) {
  std::ifstream in(file);
  for (std::string text; std::getline(in, text);) {
    if (text == line) return true;
  }
  return false;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  // Sorts the by-value copy, so the caller's order is kept. {4, 1, 3, 2} gives element 2 of {1, 2,
  // 3, 4}, which is 3.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

bool read_options(int argc, char** argv, const std::vector<NumberOption>& numbers,
                  const std::vector<TextOption>& texts) {
  // Pairs are applied as they are read, so fields set before a bad argument keep their new values
  // when this returns false.
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    std::string_view name = argv[i];
    const char* value = argv[i + 1];
    auto number = std::find_if(numbers.begin(), numbers.end(),
                               [&](const NumberOption& o) { return o.name == name; });
    auto text = std::find_if(texts.begin(), texts.end(),
                             [&](const TextOption& o) { return o.name == name; });
    if (number != numbers.end()) {
      *number->field = std::atoi(value);
    } else if (text != texts.end()) {
      *text->field = value;
    } else {
      return false;
    }
  }
  return true;
}

double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

}  // namespace quorvel::bench
