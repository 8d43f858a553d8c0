// Pieces shared by the benchmarks that run a window program under Xvfb: a display and session
// bus of their own, throwaway folders, launching a program in a process group of its own,
// stopping it with every process it started, and the memory of that process tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;

// Starts this program again inside `dbus-run-session` and `xvfb-run` when it has no display or
// no session bus, and does not return then; returns at once when it has both.
void ensure_display_and_bus(int argc, char** argv);

// Fresh home, configuration, data and cache folders under /tmp; removed with the object.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& root() const { return root_; }

  // This process's environment without HOME, XDG_* and QUORVEL_*, then HOME and XDG_* on the
  // scratch folders, the settings every window benchmark runs with (no DMA-BUF renderer, no
  // accessibility bus, X11), and `extra` ("NAME=value") last.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  // Sets environment() in this process too, for the web views and keyring calls it makes itself.
  void apply_to_this_process() const;

  // Starts a Secret Service (gnome-keyring-daemon, unlocked) on the current session bus with its
  // keyring in these folders, so that a program's keyring calls neither start one with this
  // process's own home nor reach a keyring outside the scratch folders. False when it did not
  // start.
  bool start_keyring() const;

 private:
  std::filesystem::path root_;
};

// Starts `argv` with exactly `env` in a process group of its own; the process id, or -1.
pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The process and every process below it (children of children too), the process first.
std::vector<pid_t> process_tree(pid_t root);

// Kills the process, its group and every process below it, and reaps what it can.
void stop_tree(pid_t root);

// A field of /proc/<pid>/status in KiB ("VmRSS:", "RssAnon:"); -1 when unreadable.
long status_kib(pid_t pid, std::string_view field);

struct TreeMemory {
  long pss_kib = 0;  // the kernel's proportional set sizes, summed
  long rss_kib = 0;
  // Every page resident in the tree counted once: what the summed PSS would be if no process
  // outside the tree mapped the same library pages. The kernel's PSS shares a library page
  // among every process of the machine that maps it, so it falls whenever some other program
  // using the same libraries runs; this figure does not.
  long unique_kib = 0;
  int processes = 0;
};
// Memory of a process tree. The unique figure needs the page frame numbers of
// /proc/<pid>/pagemap, which only a privileged process can read; without them it is 0.
TreeMemory tree_memory(pid_t root);

// True when a line of the file equals `line`.
bool file_has_line(const std::filesystem::path& file, std::string_view line);

// The middle value (the upper of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values);

// Milliseconds from `since` to now.
double ms_since(Clock::time_point since);

// Reads the arguments as "--name value" pairs into the fields named in `numbers` and `texts`;
// false on an unknown name or a missing value.
struct NumberOption {
  std::string_view name;
  int* field;
};
struct TextOption {
  std::string_view name;
  std::string* field;
};
bool read_options(int argc, char** argv, const std::vector<NumberOption>& numbers,
                  const std::vector<TextOption>& texts);

// The machine's load average over the last minute (other builds share it); 0 when unreadable.
double load_average();

}  // namespace quorvel::bench
