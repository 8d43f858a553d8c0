// The discovery lab: network namespaces (netns_lab.hpp) with four fake Vantles on addresses of
// the peer side, each on the usual port with a name of its own, and a real mDNS responder
// announcing "_vantleconnect._tcp" there. The program "discovery-lab" sets it up, runs a command
// on the program's side, and tears it down; tests run by it find the layout here.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvel::testing::discovery_lab {

inline constexpr const char* kProgAddress = "10.214.9.2";
inline constexpr const char* kPeerAddress = "10.214.9.1";
inline constexpr const char* kLanPrefix = "10.214.9.";
inline const std::vector<std::string> kVantleAddresses{"10.214.9.10", "10.214.9.11", "10.214.9.60",
                                                       "10.214.9.201"};
// A lab address where nothing answers.
inline constexpr const char* kVacantAddress = "10.214.9.99";

// The name the fake Vantle at kVantleAddresses[i] gives itself.
inline std::string vantle_name(std::size_t i) {
  return "Lab Vantle " + std::to_string(i);
}

// Set for the command that runs inside: QV_NETNS_INSIDE always, QV_NETNS_MDNS when the mDNS
// responder announces.
inline bool inside() {
  return std::getenv("QV_NETNS_INSIDE") != nullptr;
}
inline bool mdns_announced() {
  return std::getenv("QV_NETNS_MDNS") != nullptr;
}

// The line "discovery-lab" prints, and exits 0 with, when namespaces cannot be made here.
inline constexpr const char* kSkipLine = "discovery namespace tests skipped";

}  // namespace quorvel::testing::discovery_lab
