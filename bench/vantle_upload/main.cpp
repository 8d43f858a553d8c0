// bench_vantle_upload: uploads one file of pseudo-random bytes to the standalone fake Vantle, once
// with our streamed multipart upload (upload_artifact) and once with curl -F, and prints both
// throughputs, their ratio and the peak RSS of the process that ran our upload.
//
//   bench_vantle_upload [--mib N] [--runs N] [--fake PATH] [--curl PATH] [--no-hash] [--direct]
//
// --no-hash: the fake does not hash what it reads (takes its SHA-256 out of the figures).
// --direct: our side is the HTTP client with the same multipart pieces, not upload_artifact.
//
// Our upload runs in a child process (this program again, with --upload-child) so that its peak
// RSS is that of the upload alone. The two sides alternate run by run and the median time of each
// counts, so a busy machine weighs on both alike. Goals, printed beside the figures: ratio >= 1.0,
// peak RSS < 32 MiB. Nothing is asserted.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../support/bench_support.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "vantle/address.hpp"
#include "vantle/api.hpp"
#include "vantle/apps.hpp"
#include "vantle/error.hpp"

namespace {

using quorvel::bench::Child;
using quorvel::bench::vm_hwm_kib;
using quorvel::bench::write_random_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "bench-token";
constexpr double kRatioGoal = 1.0;
constexpr double kRssGoalMib = 32.0;

// The fake's line about the upload it just read: (size, sha256).
std::optional<std::pair<std::uint64_t, std::string>> read_upload_line(Child& fake) {
  while (auto l = fake.line()) {
    unsigned long long size = 0;
    char sha[80] = {};
    int complete = 0;
    if (std::sscanf(l->c_str(), "upload size=%llu sha256=%79s complete=%d", &size, sha,
                    &complete) == 3) {
      if (!complete) return std::pair<std::uint64_t, std::string>(size, "incomplete");
      return std::pair<std::uint64_t, std::string>(size, sha);
    }
  }
  return std::nullopt;
}

// The same wire form as upload_artifact, built on the HTTP client directly: the text before the
// file, the file as a region read while sending, the closing delimiter.
boost::asio::awaitable<std::expected<void, std::string>> upload_direct(
    std::shared_ptr<quorvel::platform::net::HttpClient> client, std::string address,
    std::string file) {
  namespace net = quorvel::platform::net;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return std::unexpected(std::string(std::strerror(errno)));
  auto owned = net::OwnedFd::adopt(fd);
  std::uint64_t length = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  const std::string boundary = "----BenchBoundary7d1f0c";
  net::Request req("POST", "http://" + address + "/v1/apps");
  req.headers.set("Authorization", "Bearer " + std::string(kToken));
  req.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.append_body("--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.zip\"\r\n"
                  "Content-Type: application/zip\r\n\r\n");
  req.append_body(net::FileRegion{owned, 0, length});
  req.append_body("\r\n--" + boundary + "--\r\n");
  req.timeout = std::chrono::seconds(1800);
  auto res = co_await client->send(std::move(req));
  if (!res) co_return std::unexpected(res.error().text);
  if (res->status / 100 != 2) co_return std::unexpected(fmt::format("HTTP {}", res->status));
  co_return std::expected<void, std::string>{};
}

// --upload-child ADDRESS FILE [direct]: one upload (upload_artifact, or the HTTP client directly);
// prints "SECONDS HWM_KIB" or "error TEXT".
int upload_child(const std::string& address_text, const std::string& file, bool direct) {
  using namespace quorvel;
  // curl's time_total leaves out its own start-up, so the runtime's threads, the blocking pool and
  // the client (its TLS trust store) are made before the clock starts.
  boost::asio::co_spawn(platform::runtime_executor(), platform::blocking([] {}),
                        boost::asio::use_future)
      .get();
  std::optional<std::string> failure;
  Clock::time_point start;
  if (direct) {
    auto client = platform::net::HttpClient::create(vantle::vantle_client_settings());
    if (!client) {
      std::printf("error %s\n", client.error().c_str());
      return 1;
    }
    start = Clock::now();
    auto done =
        boost::asio::co_spawn(platform::runtime_executor(),
                              upload_direct(*client, address_text, file), boost::asio::use_future);
    auto result = done.get();
    if (!result) failure = result.error();
  } else {
    auto address = vantle::parse_vantle_address(address_text);
    if (!address) {
      std::printf("error bad address\n");
      return 1;
    }
    vantle::VantleApi api{*address};
    api.client = vantle::new_vantle_client();
    start = Clock::now();
    auto done =
        boost::asio::co_spawn(platform::runtime_executor(),
                              vantle::upload_artifact(api, std::string(kToken), file, "bench.zip"),
                              boost::asio::use_future);
    auto result = done.get();
    if (!result) failure = vantle::fmt_vantle_api_error(result.error());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long hwm = vm_hwm_kib();
  platform::shutdown_runtime();
  if (failure) {
    std::printf("error %s\n", failure->c_str());
    return 1;
  }
  std::printf("%.6f %ld\n", seconds, hwm);
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct RunFigure {
  double seconds = 0;
  long hwm_kib = 0;
  bool verified = false;
};

std::optional<RunFigure> run_ours(Child& fake, const std::string& address, const fs::path& file,
                                  const std::string& want_sha, std::uint64_t want_size,
                                  bool direct) {
  std::vector<std::string> args{"/proc/self/exe", "--upload-child", address, file.string()};
  if (direct) args.push_back("direct");
  auto child = Child::spawn(args, false);
  if (!child) return std::nullopt;
  auto line = child->line();
  int rc = child->wait();
  RunFigure fig;
  if (rc != 0 || !line || std::sscanf(line->c_str(), "%lf %ld", &fig.seconds, &fig.hwm_kib) != 2) {
    std::fprintf(stderr, "our upload failed: %s\n", line ? line->c_str() : "no output");
    return std::nullopt;
  }
  auto up = read_upload_line(fake);
  fig.verified = up && up->first == want_size && (up->second == want_sha || up->second == "-");
  return fig;
}

std::optional<RunFigure> run_curl(Child& fake, const std::string& curl, const std::string& address,
                                  const fs::path& file, const std::string& want_sha,
                                  std::uint64_t want_size) {
  auto child = Child::spawn(
      {curl, "-sS", "-o", "/dev/null", "-w", "%{time_total} %{http_code}\n", "-H",
       "Authorization: Bearer " + std::string(kToken), "-F",
       "file=@" + file.string() + ";type=application/zip", "http://" + address + "/v1/apps"},
      true);
  if (!child) return std::nullopt;
  auto line = child->line();
  int rc = child->wait();
  RunFigure fig;
  int code = 0;
  if (rc != 0 || !line || std::sscanf(line->c_str(), "%lf %d", &fig.seconds, &code) != 2 ||
      code != 200) {
    std::fprintf(stderr, "curl failed: %s\n", line ? line->c_str() : "no output");
    return std::nullopt;
  }
  auto up = read_upload_line(fake);
  fig.verified = up && up->first == want_size && (up->second == want_sha || up->second == "-");
  return fig;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_vantle_upload [--mib N] [--runs N] [--fake PATH] [--curl PATH] "
               "[--no-hash] [--direct]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "--upload-child") {
    return upload_child(argv[2], argv[3], argc == 5 && std::string_view(argv[4]) == "direct");
  }
  std::uint64_t mib = 512;
  int runs = 5;
  std::string fake_path = QUORVEL_FAKE_VANTLE_PATH;
  std::string curl = "curl";
  bool hash = true;
  bool direct = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--no-hash") {
      hash = false;
    } else if (a == "--direct") {
      direct = true;
    } else if (i + 1 < argc && a == "--mib") {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && a == "--runs") {
      runs = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--fake") {
      fake_path = argv[++i];
    } else if (i + 1 < argc && a == "--curl") {
      curl = argv[++i];
    } else {
      return usage();
    }
  }
  if (mib == 0 || runs <= 0) return usage();

  char tmpl[] = "/tmp/bench_vantle_upload.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path file = dir / "bench.zip";
  std::printf("writing %llu MiB of pseudo-random bytes to %s\n",
              static_cast<unsigned long long>(mib), file.c_str());
  std::fflush(stdout);
  auto sha = write_random_file(file, mib);
  const std::uint64_t size = mib * 1024 * 1024;
  int exit_code = 1;
  if (!sha) {
    std::fprintf(stderr, "could not write %s\n", file.c_str());
  } else {
    std::vector<std::string> fake_args{fake_path, "--address", "127.0.0.1",        "--port",
                                       "0",       "--token",   std::string(kToken)};
    if (!hash) fake_args.push_back("--no-hash");
    auto fake = Child::spawn(fake_args, false);
    std::optional<std::string> first = fake ? fake->line() : std::nullopt;
    if (!first || !first->starts_with("listening on ")) {
      std::fprintf(stderr, "fake-vantle did not start (%s)\n", fake_path.c_str());
    } else {
      const std::string address = first->substr(std::strlen("listening on "));
      std::printf("fake Vantle at %s (%s), %d run(s) each, alternating, medians count\n",
                  address.c_str(), hash ? "hashing uploads" : "not hashing", runs);
      std::fflush(stdout);
      std::vector<double> ours, theirs;
      long peak_kib = 0;
      bool all_verified = true;
      for (int r = 0; r < runs; ++r) {
        auto o = run_ours(*fake, address, file, *sha, size, direct);
        auto c = run_curl(*fake, curl, address, file, *sha, size);
        if (!o || !c) {
          ours.clear();
          break;
        }
        std::printf("  run %d: ours %.3f s, curl %.3f s\n", r + 1, o->seconds, c->seconds);
        std::fflush(stdout);
        all_verified = all_verified && o->verified && c->verified;
        peak_kib = std::max(peak_kib, o->hwm_kib);
        ours.push_back(o->seconds);
        theirs.push_back(c->seconds);
      }
      if (!ours.empty()) {
        double mibs = static_cast<double>(mib);
        double our_rate = mibs / median(ours);
        double curl_rate = mibs / median(theirs);
        double ratio = our_rate / curl_rate;
        double rss = static_cast<double>(peak_kib) / 1024.0;
        std::printf("size:                      %8llu MiB\n", static_cast<unsigned long long>(mib));
        std::printf("%-27s%8.1f MiB/s\n",
                    direct ? "ours (HTTP client direct):" : "ours (upload_artifact):", our_rate);
        std::printf("curl -F:                   %8.1f MiB/s\n", curl_rate);
        std::printf("ratio ours/curl:           %8.3f   (goal >= %.1f: %s)\n", ratio, kRatioGoal,
                    ratio >= kRatioGoal ? "met" : "NOT met");
        std::printf("our peak RSS:              %8.1f MiB (goal < %.0f MiB: %s)\n", rss,
                    kRssGoalMib, rss < kRssGoalMib ? "met" : "NOT met");
        std::printf("bytes received intact:     %s\n",
                    all_verified ? (hash ? "yes (size and SHA-256)" : "yes (size)") : "NO");
        exit_code = all_verified ? 0 : 1;
      }
    }
    if (fake) {
      ::kill(fake->pid, SIGTERM);
      fake->wait();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return exit_code;
}
