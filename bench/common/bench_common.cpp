#include "common/bench_common.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorvel::bench {
namespace fs = std::filesystem;

void ensure_display_and_bus(int argc, char** argv) {
  if (std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // Processes a killed program leaves behind come to us, so they can be found and reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return;
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();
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
  std::perror("dbus-run-session");
  std::exit(1);
}

Scratch::Scratch() {
  char pattern[] = "/tmp/quorvel-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  root_ = pattern;
  for (const char* sub : {"home", "config", "data", "cache"}) fs::create_directories(root_ / sub);
}

Scratch::~Scratch() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::vector<std::string> Scratch::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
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

pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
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
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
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
    if (std::sscanf(stat.c_str() + close + 2, "%*c %ld", &ppid) != 1) continue;
    out.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

long smaps_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  auto children = children_by_parent();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

void stop_tree(pid_t root) {
  if (root <= 0) return;
  auto tree = process_tree(root);
  kill(-root, SIGKILL);
  for (pid_t pid : tree) kill(pid, SIGKILL);
  waitpid(root, nullptr, 0);
  // Orphans of the program come to this process (a subreaper); give them a moment and reap.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0) continue;
    if (reaped < 0 || Clock::now() > deadline) break;
    bool alive = false;
    for (pid_t pid : tree) alive = alive || kill(pid, 0) == 0;
    if (!alive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

TreeMemory tree_memory(pid_t root) {
  TreeMemory total;
  for (pid_t pid : process_tree(root)) {
    long pss = smaps_kib(pid, "Pss:");
    long rss = smaps_kib(pid, "Rss:");
    if (pss < 0 || rss < 0) continue;  // a kernel thread, or gone meanwhile
    total.pss_kib += pss;
    total.rss_kib += rss;
    ++total.processes;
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
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace quorvel::bench
