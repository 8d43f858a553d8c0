// discovery-lab -- COMMAND [ARG]...
// Sets up the discovery lab (discovery_lab.hpp), runs COMMAND on the program's side of it with
// QV_NETNS_INSIDE=1 (and QV_NETNS_MDNS=1 when the mDNS responder announces), tears the lab down
// and exits with COMMAND's status. Where namespaces cannot be made it prints why and exits 0.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery_lab.hpp"
#include "netns_lab.hpp"

namespace {

namespace fs = std::filesystem;
namespace lab = quorvel::testing::discovery_lab;

// Finds the directory that main puts in NODE_PATH. A non-empty environment variable wins without a
// check of its content; the source tree counts only if it holds bonjour-service.
std::optional<std::string> bonjour_modules() {
  if (const char* v = std::getenv("QUORVEL_BONJOUR_MODULES"); v && *v) return std::string(v);
  const fs::path in_tree = fs::path(QUORVEL_SOURCE_DIR) / "node_modules";
  if (fs::exists(in_tree / "bonjour-service")) return in_tree.string();
  return std::nullopt;
}

// Makes one shell word of any argument. Nothing is special inside single quotes but the quote
// itself, so each one closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. An empty argument becomes '' and is not lost.
std::string shell_quoted(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    // Only a "--" ahead of the command is dropped; later ones belong to the command.
    if (std::string_view(argv[i]) == "--" && command.empty()) continue;
    command.emplace_back(argv[i]);
  }
  if (command.empty()) {
    std::fprintf(stderr, "usage: discovery-lab -- COMMAND [ARG]...\n");
    return 2;
  }

  quorvel::testing::NetnsLab netns({.tag = "lab",
                                    .prog_address = lab::kProgAddress,
                                    .peer_address = lab::kPeerAddress,
                                    .peer_extra_addresses = lab::kVantleAddresses,
                                    .multicast_routes = true});
  if (auto why = netns.setup()) {
    netns.teardown();
    std::printf("%s: %s\n", lab::kSkipLine, why->reason.c_str());
    return 0;
  }
  for (std::size_t i = 0; i < lab::kVantleAddresses.size(); ++i) {
    if (!netns.start_in_peer({QUORVEL_FAKE_VANTLE, "--address", lab::kVantleAddresses[i], "--port",
                              "8843", "--name", lab::vantle_name(i)},
                             "listening on")) {
      std::fprintf(stderr, "a fake Vantle did not start\n");
      return 1;
    }
  }
  bool mdns = false;
  if (auto modules = bonjour_modules()) {
    ::setenv("NODE_PATH", modules->c_str(), 1);
    // NODE_PATH is set before this so that the node process can inherit it. A failure here costs
    // only the mDNS cases, not the whole run.
    mdns = netns.start_in_peer(
        {"node", QUORVEL_MDNS_RESPONDER, lab::kPeerAddress, "vt-lab.local", "8843", "Lab Vantle"},
        "announcing");
  }
  if (!mdns) std::printf("no mDNS responder (node with bonjour-service): mDNS cases skip\n");
  // Buffered text must go out before the command writes to the same stdout, or the lines could
  // appear out of order.
  std::fflush(stdout);

  std::string line = "ip netns exec " + netns.prog() + " env QV_NETNS_INSIDE=1";
  if (mdns) line += " QV_NETNS_MDNS=1";
  for (const auto& arg : command) line += " " + shell_quoted(arg);
  const int rc = std::system(line.c_str());
  netns.teardown();
  // std::system gives a wait status, not an exit code, so it is decoded: a command that exits with
  // 3 gives 3, and a shell ended by a signal gives 1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}
