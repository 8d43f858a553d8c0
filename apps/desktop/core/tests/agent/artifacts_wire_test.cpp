// download_artifact against raw loopback peers: answers without a stated length, bodies longer
// than the build, stalls, refused connections and a cancel while the body streams.
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/artifacts.hpp"
#include "install_support.hpp"
#include "raw_peer.hpp"

namespace quorvel::agent_test {
namespace {

using testing::RawPeer;

// Runs one download per test and keeps the progress it reports. The sink captures this object, so
// a Download has to outlive the call that feeds it.
struct Download {
  std::mutex mutex;
  std::vector<agent::StepUpdate> updates;
  // Made together with the object, before run is called, so a test can keep a copy and cancel from
  // another thread while run still blocks.
  std::shared_ptr<agent::JobHandle> handle = new_handle();

  agent::ArtifactOrder order(const World& w, std::string url, std::uint64_t size) {
    agent::ArtifactOrder o;
    o.folder = w.artifacts();
    o.build_id = "b-1";
    o.artifact_name = "game.apk";
    o.size = size;
    o.download_url = std::move(url);
    o.handle = handle;
    o.sink = [this](const agent::StepUpdate& u) {
      // Guards the push alone. The tests read updates without the mutex, which holds because they
      // look at it after run has returned.
      std::lock_guard lock(mutex);
      updates.push_back(u);
    };
    o.report = agent::ReportTarget{"job-1", w.cloud_client, 100ms, 200ms};
    o.locks = w.ctx->build_locks;
    return o;
  }

  agent::ArtifactResult<agent::DownloadedPart> run(const World& w, std::string url,
                                                   std::uint64_t size) {
    return run_sync(
        agent::download_artifact(order(w, std::move(url), size), w.artifacts() / "b-1.part"));
  }
};

std::string chunked(std::string_view body) {
  // Puts the whole body in one chunk, its length in hex, and then the zero chunk that ends it:
  // 1500 bytes give "5dc", the body and "0". The body must not be empty, since its own size line
  // would then already be the closing zero.
  return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
}

TEST(Download, WithoutAStatedLengthTheTotalFollowsTheBytes) {
  World w;
  const std::string body = build_bytes(1500, 2);
  // The answer has neither a length nor chunks, so the close step is what marks the end of the
  // body. Without it the client would go on waiting for bytes.
  RawPeer peer({RawPeer::Step::read_request(),
                RawPeer::Step::write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body),
                RawPeer::Step::close()});
  Download d;
  // The order says 1000 bytes and the peer sends 1500. The 500 over have to fit in kDownloadMargin
  // for this download to succeed.
  const auto part = d.run(w, peer.http_origin() + "/build", 1000);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(part->sha256, sha256_hex(body));
  ASSERT_FALSE(d.updates.empty());
  for (const auto& u : d.updates) {
    // The ordered 1000 is the floor of the total, and the next check makes it grow with the bytes:
    // at 1200 done, the total must be 1200 or more.
    EXPECT_GE(u.transfer->total.value_or(0), 1000u);
    EXPECT_GE(*u.transfer->total, u.transfer->done);
  }
  // The last update gives the real length twice, not the 1000 of the order.
  EXPECT_EQ(d.updates.back().transfer, (agent::Transfer{1500, 1500}));
  // The session's token, taken when the request went out.
  EXPECT_NE(peer.received(0).find("Authorization: Bearer " + w.session.access_token),
            std::string::npos);
}

TEST(Download, AnswersThatEndTheDownload) {
  struct Case {
    const char* name;
    RawPeer::Script script;
    std::string message;
  };
  // One byte past the ordered 1000 plus the margin, so it is just long enough to be refused.
  const std::string longer = build_bytes(1000 + agent::kDownloadMargin + 1, 3);
  // The stated-length case sends headers and then hangs, so the length alone has to end it;
  // waiting for the body would give the stall message instead. A stall has two texts: before the
  // headers the download "did not start", after them it "was interrupted".
  const std::vector<Case> cases{
      {"a chunked body longer than the build",
       {RawPeer::Step::read_request(),
        RawPeer::Step::write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             chunked(longer))},
       "The download was interrupted (it was longer than the build it should hold)."},
      {"a stated length longer than the build",
       {RawPeer::Step::read_request(),
        RawPeer::Step::write(
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", longer.size())),
        RawPeer::Step::hang()},
       "The download was interrupted (it was longer than the build it should hold)."},
      {"a body that stops",
       {RawPeer::Step::read_request(),
        RawPeer::Step::write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nhalf"),
        RawPeer::Step::hang()},
       "The download was interrupted (it stopped arriving)."},
      {"no answer at all",
       {RawPeer::Step::read_request(), RawPeer::Step::hang()},
       "The download did not start (it stopped arriving)."},
      {"a refusal",
       {RawPeer::Step::read_request(),
        RawPeer::Step::write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")},
       "The download failed (HTTP 403)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    RawPeer peer(c.script);
    Download d;
    const auto part = d.run(w, peer.http_origin() + "/build", 1000);
    ASSERT_FALSE(part);
    // These are failures, and a caller can tell them from a job that was cancelled by this flag.
    EXPECT_FALSE(part.error().cancelled);
    EXPECT_EQ(part.error().message, c.message);
    peer.stop();
  }
}

TEST(Download, ABuildRecordedWithoutASizeIsNotCutOff) {
  // With a size of 0 taken literally, the limit would be the margin itself. This body is 64 KiB
  // beyond that, so it arrives whole only if 0 means that the size is unknown.
  const std::string body = build_bytes(agent::kDownloadMargin + 64 * 1024, 4);
  struct Case {
    const char* name;
    std::string head;
  };
  const std::vector<Case> cases{
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body)},
      {"a stated length",
       fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body},
      {"until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    RawPeer peer(
        {RawPeer::Step::read_request(), RawPeer::Step::write(c.head), RawPeer::Step::close()});
    Download d;
    const auto part = d.run(w, peer.http_origin() + "/build", 0);
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_EQ(part->sha256, sha256_hex(body));
    ASSERT_FALSE(d.updates.empty());
    // The order had no size to show, so the final total must come from the bytes received.
    EXPECT_EQ(d.updates.back().transfer, (agent::Transfer{body.size(), body.size()}));
    peer.stop();
  }
}

TEST(Download, ARefusedConnectionDidNotStart) {
  World w;
  std::string origin;
  {
    // The peer lives just long enough to give out a port. After the block nobody listens there,
    // and the saved origin leads to a refused connection.
    RawPeer gone({RawPeer::Step::close()});
    origin = gone.http_origin();
  }
  Download d;
  const auto part = d.run(w, origin + "/build", 1000);
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().message.starts_with("The download did not start ("))
      << part.error().message;
}

TEST(Download, ASessionEndedMeanwhileSendsNoRequest) {
  World w;
  // Signed out while the job waited for the build.
  ASSERT_TRUE(w.secrets->remove("session"));
  Download d;
  // The fake cloud is used here in place of a raw peer because it counts requests, and the last
  // check needs that count to be zero.
  const auto part = d.run(w, w.cloud.origin() + World::download_path(), 1000);
  ASSERT_FALSE(part);
  EXPECT_FALSE(part.error().cancelled);
  EXPECT_EQ(part.error().message, "Sign in to Quorvel first.");
  EXPECT_EQ(w.cloud.count("GET", World::download_path()), 0u);
}

TEST(Download, ACancelEndsAStalledBodyAtOnce) {
  World w;
  RawPeer peer({RawPeer::Step::read_request(),
                RawPeer::Step::write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nhalf"),
                RawPeer::Step::hang()});
  Download d;
  // The thread copies this shared pointer, so the handle stays valid for it whatever happens to
  // the Download.
  auto handle = d.handle;
  std::thread canceller([handle] {
    std::this_thread::sleep_for(200ms);
    handle->request_cancel();
  });
  const auto part = d.run(w, peer.http_origin() + "/build", 1000);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(part);
  // A stalled body also ends by itself, as the table above shows, so the flag is what proves that
  // the cancel ended this one.
  EXPECT_TRUE(part.error().cancelled) << part.error().message;
}

}  // namespace
}  // namespace quorvel::agent_test
