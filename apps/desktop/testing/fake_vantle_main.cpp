// fake-vantle: the scripted Vantle as a program, for benchmarks and runs by hand.
//
//   fake-vantle [--port N] [--address A] [--name NAME] [--model M] [--token T]... [--no-hash]
//
// Prints "listening on ADDRESS:PORT" once bound, then serves until SIGINT or SIGTERM. Each
// multipart upload it reads adds a line "upload size=N sha256=HEX complete=0|1" (the "file" part,
// else the first part).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "fake_vantle.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "fake-vantle: %s\n"
               "usage: fake-vantle [--port N] [--address A] [--name NAME] [--model M] "
               "[--token T]... [--no-hash]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::testing::FakeVantleOptions options;
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--no-hash") {
      options.hash_uploads = false;
      continue;
    }
    if (arg == "--help" || arg == "-h") return usage("a scripted Vantle on a loopback address");
    if (i + 1 >= argc) return usage("an option is missing its value");
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || port < 0 || port > 65535) {
        return usage("--port takes a number from 0 to 65535");
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--address") {
      options.address = value;
    } else if (arg == "--name") {
      options.info.name = value;
    } else if (arg == "--model") {
      options.info.model = value;
    } else if (arg == "--token") {
      tokens.push_back(value);
    } else {
      return usage("unknown option");
    }
  }
  if (!tokens.empty()) options.tokens = tokens;

  // Block the stop signals before any server thread exists so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    quorvel::testing::FakeVantle fake(options);
    fake.on_upload([](const quorvel::testing::UploadRecord& up) {
      const quorvel::testing::UploadPart* part = up.parts.empty() ? nullptr : &up.parts.front();
      for (const auto& p : up.parts) {
        if (p.name == "file") part = &p;
      }
      std::printf("upload size=%llu sha256=%s complete=%d\n",
                  static_cast<unsigned long long>(part ? part->size : 0),
                  part && !part->sha256.empty() ? part->sha256.c_str() : "-", up.complete ? 1 : 0);
      std::fflush(stdout);
    });
    std::printf("listening on %s\n", fake.address_text().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    fake.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-vantle: %s\n", e.what());
    return 1;
  }
  return 0;
}
