/*
 * Builds a two-namespace network by running ip commands and runs helper programs in its peer side.
 * The constructor only fixes the names; setup() creates the namespaces and then the link,
 * addresses and routes, after which start_in_peer() can be used. teardown() stops the programs
 * before it deletes the namespaces they run in. Both ChildProcess::stop() and teardown() clear
 * what they release, so the destructors can call them again.
 */
#include "netns_lab.hpp"

#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

extern char** environ;

namespace quorvel::testing {

int run_quiet(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  // A shell killed by a signal, or one that could not be started, gives -1; otherwise this is the
  // shell's exit status.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool ChildProcess::start(const std::vector<std::string>& argv, std::string_view ready) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order added: standard output must be in place before the descriptors
  // from 3 up are closed, normally including the pipe's write end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Asio's sockets are not close-on-exec: a lab peer must not hold the test's sockets open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // A failed spawn leaves the pid unspecified; -1 keeps stop() from signalling an unrelated
    // process.
    pid_ = -1;
    return false;
  }
  out_ = ::fdopen(fds[0], "r");
  char line[512];
  // Blocks until a match or end of file, which can arrive only because this process has closed its
  // own write end. On false the pid is kept, so stop() still reaps the child.
  while (std::fgets(line, sizeof line, out_)) {
    if (std::string_view(line).find(ready) != std::string_view::npos) return true;
  }
  return false;
}

void ChildProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal may interrupt the wait, so it is repeated until the child is reaped. There is no
    // time limit: the program has to end on SIGTERM.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_) {
    std::fclose(out_);
    out_ = nullptr;
  }
}

NetnsLab::NetnsLab(NetnsLabOptions options) : options_(std::move(options)) {
  const auto id = std::to_string(::getpid());
  // Tag "x" in process 1234 gives qvx-p1234 and qvx-v1234. Two labs in one process need different
  // tags.
  prog_ = "qv" + options_.tag + "-p" + id;
  peer_ = "qv" + options_.tag + "-v" + id;
}

std::optional<NetnsSetupError> NetnsLab::setup() {
  if (run_quiet("ip netns add " + prog_) != 0)
    return NetnsSetupError{true, "`ip netns add` failed (needs root and netns)"};
  // Set right after each success, so teardown() deletes just what was made when set-up ends
  // halfway.
  prog_made_ = true;
  if (run_quiet("ip netns add " + peer_) != 0)
    return NetnsSetupError{true, "`ip netns add` failed for the peer"};
  peer_made_ = true;
  const std::string p = "ip -n " + prog_ + " ", v = "ip -n " + peer_ + " ";
  const std::string prefix = "/" + std::to_string(options_.prefix);
  // Order matters: the link creates both interfaces, addresses need them to exist, and the default
  // route needs veth0 up.
  std::vector<std::string> steps{
      p + "link add veth0 type veth peer name veth1 netns " + peer_,
      p + "link set lo up",
      v + "link set lo up",
      p + "addr add " + options_.prog_address + prefix + " dev veth0",
      v + "addr add " + options_.peer_address + prefix + " dev veth1",
      p + "link set veth0 up",
      v + "link set veth1 up",
      // Only a route choice for the program's local-address lookup: the peer forwards nothing.
      p + "route add default dev veth0",
  };
  if (options_.multicast_routes) {
    steps.push_back(p + "route add 224.0.0.0/4 dev veth0");
    steps.push_back(v + "route add 224.0.0.0/4 dev veth1");
  }
  for (const auto& a : options_.peer_extra_addresses)
    steps.push_back(v + "addr add " + a + prefix + " dev veth1");
  for (const auto& step : steps) {
    // Stopping leaves the finished steps in place for teardown() to undo.
    if (options_.stop_requested && options_.stop_requested())
      return NetnsSetupError{false, "stopped"};
    if (run_quiet(step) != 0) return NetnsSetupError{false, "namespace set-up failed at: " + step};
  }
  return std::nullopt;
}

bool NetnsLab::start_in_peer(const std::vector<std::string>& argv, std::string_view ready) {
  std::vector<std::string> full{"ip", "netns", "exec", peer_};
  full.insert(full.end(), argv.begin(), argv.end());
  // Stored before it starts, so a program that runs but never prints the ready text is still
  // stopped by teardown().
  return children_.emplace_back(std::make_unique<ChildProcess>())->start(full, ready);
}

void NetnsLab::teardown() {
  for (auto& c : children_) c->stop();
  children_.clear();
  if (prog_made_) run_quiet("ip netns del " + prog_);
  if (peer_made_) run_quiet("ip netns del " + peer_);
  prog_made_ = peer_made_ = false;
}

bool only_lo_and_veth() {
  std::set<std::string> names;
  if (auto* list = ::if_nameindex()) {
    // The list ends with an entry of index 0. If it cannot be read, the set stays empty and the
    // answer is false.
    for (auto* it = list; it->if_index != 0; ++it) names.insert(it->if_name);
    ::if_freenameindex(list);
  }
  return names == std::set<std::string>{"lo", "veth0"};
}

}  // namespace quorvel::testing
