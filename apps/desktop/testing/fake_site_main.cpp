// Runs the fake storefront and download origin until interrupted, printing its origin.
// Usage: fake-site [--minimum X.Y.Z] [--status N]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fake_site.hpp"

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto site = quorvel::testing::FakeSite::start();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minimum") == 0) {
      site->set_manifest({quorvel::testing::FakeManifest::Kind::minimum, argv[i + 1]});
    } else if (std::strcmp(argv[i], "--status") == 0) {
      site->set_site_status(std::stoi(argv[i + 1]));
    }
  }
  std::printf("%s\n", site->origin().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  site->stop();
  return 0;
}
