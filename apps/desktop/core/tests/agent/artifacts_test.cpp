// The artifact cache's names and checks, and the locks and waits of the artifact step.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/artifacts.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"
#include "vantle/known.hpp"

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Runs a coroutine on a fresh strand of the runtime and blocks the test's thread until it ends.
// get() rethrows whatever the coroutine threw, so the failure shows in the calling test.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(platform::runtime_executor());
  return boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
}

class TempDir {
 public:
  TempDir() {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/quorvel-artifacts-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error code form keeps a failed clean-up from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ArtifactNames, KeepLastChars) {
  const std::string hundred = std::string(20, 'a') + std::string(80, 'b');
  std::string accents;
  // Ninety two-byte characters, 180 bytes in all. Keeping the last 80 characters leaves 160 bytes,
  // hence substr(20) below; a cut by bytes would give another result.
  for (int i = 0; i < 90; ++i) accents += "\xc3\xa9";
  struct Case {
    std::string text;
    std::string kept;
  };
  // Covers the cut to 80 characters, the removal of leading dots and the fallback name when
  // nothing is left. 79 x's and "..y" make 82 characters, so two x's go and the inner dots stay.
  const std::vector<Case> cases{
      {"...x", "x"},
      {"...", "artifact"},
      {"", "artifact"},
      {".a.b", "a.b"},
      {"star-run-1.2.0-120.apk", "star-run-1.2.0-120.apk"},
      {hundred, std::string(80, 'b')},
      {accents, accents.substr(20)},
      {std::string(79, 'x') + "..y", std::string(77, 'x') + "..y"},
      {"." + std::string(79, 'y'), std::string(79, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_last_chars(c.text), c.kept) << c.text;
}

TEST(ArtifactNames, SafeIds) {
  struct Case {
    std::string id;
    bool safe;
  };
  // The length limit sits between 128 and 129. A dot is refused only at the front, and the id with
  // a NUL inside needs its explicit length, or the string would end at "a".
  const std::vector<Case> cases{
      {"01HBUILD", true},
      {"b-1.0_x", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_artifact_id(c.id), c.safe) << c.id;
}

TEST(ArtifactNames, CloudTextsCannotLeaveTheFolder) {
  struct Case {
    std::string text;
    std::string name;
  };
  // Separators and control characters each turn into one '_', while dots stay, so
  // "../../etc/passwd" becomes a single file name. The bytes c2 85 are one control character,
  // U+0085, and give one '_'; printable characters beyond ASCII pass unchanged.
  const std::vector<Case> cases{
      {"star-run", "star-run"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a\nb\rc\td", "a_b_c_d"},
      {std::string("a\0b", 3), "a_b"},
      {"del\x7f", "del_"},
      {"next\xc2\x85line", "next_line"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_text(c.text), c.name);
}

TEST(ArtifactCache, ListingFindsTheFirstFinishedFileOfTheBuild) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string build;
    std::optional<std::string> found;
  };
  // A match needs the build id followed at once by '-', so neither "Bx-a.apk" nor "BB-a.apk"
  // belongs to "B". In the first case "B-b.apk" is created first, to show that the name decides
  // and not the order of creation.
  const std::vector<Case> cases{
      {"the first by name, not a part",
       {"B-b.apk", "B-a.apk", "B-a.apk.part", "Bx-a.apk"},
       "B",
       "B-a.apk"},
      {"only a download under way", {"B.part", "B-a.apk.part"}, "B", std::nullopt},
      {"another build", {"C-a.apk", "BB-a.apk"}, "B", std::nullopt},
      {"an id that is not safe", {".B-a.apk"}, ".B", std::nullopt},
      {"a name that is not UTF-8", {"B-\xff.apk"}, "B", std::nullopt},
      {"a folder counts too", {"B-dir/"}, "B", "B-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) {
      // A trailing slash in the table asks for a folder; the slash is cut off before it is
      // created.
      if (f.ends_with('/'))
        fs::create_directory(dir.path() / f.substr(0, f.size() - 1));
      else
        std::ofstream(dir.path() / f) << "x";
    }
    const auto found = list_cached_artifacts(dir.path(), c.build);
    EXPECT_EQ(found ? std::optional<std::string>(found->filename().string()) : std::nullopt,
              c.found);
  }
  // A cache folder that doesn't exist counts as holding nothing.
  EXPECT_EQ(list_cached_artifacts("/nonexistent/quorvel", "B"), std::nullopt);
}

TEST(ArtifactChecks, ChecksumsCompareWithoutCase) {
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string malformed =
      "The checksum recorded for this build is malformed, so nothing was installed.";
  const std::string differs =
      "The downloaded file does not match the checksum recorded for this build. Nothing was "
      "installed.";
  struct Case {
    std::string expected;
    std::optional<std::string> failure;
  };
  // The malformed cases have 63 digits, 65 digits, and 64 characters of which one is not hex. The
  // last case is well formed but different, so it must get the other message.
  const std::vector<Case> cases{
      {digest, std::nullopt},
      {upper, std::nullopt},
      {digest.substr(1), malformed},
      {digest + "0", malformed},
      {"g" + digest.substr(1), malformed},
      {std::string(64, '0'), differs},
  };
  for (const auto& c : cases) {
    const auto result = compare_checksum(digest, c.expected);
    EXPECT_EQ(result ? std::nullopt : std::optional<std::string>(result.error()), c.failure)
        << c.expected;
  }
}

TEST(ArtifactChecks, FileDigestsAndTheirErrors) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // digest is taken.
  std::ofstream(dir.path() / "abc") << "abc";
  EXPECT_EQ(sha256_file(dir.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto missing = sha256_file(dir.path() / "missing");
  // ASSERT and not EXPECT: the next line reads error(), which a successful result doesn't have.
  ASSERT_FALSE(missing);
  EXPECT_EQ(vantle::io_error_kind(missing.error()), "entity not found");
  const auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(vantle::io_error_kind(folder.error()), "is a directory");
}

// A timeout gets wording of its own in place of the error's text; a failed read passes its text
// through.
TEST(ArtifactChecks, InterruptedText) {
  net::HttpError timeout;
  timeout.phase = net::HttpPhase::timeout;
  timeout.kind = net::HttpErrorKind::timeout;
  timeout.text = "timed out";
  EXPECT_EQ(interrupted_text(timeout), "it stopped arriving");
  net::HttpError reset;
  reset.phase = net::HttpPhase::read;
  reset.text = "Connection reset by peer";
  EXPECT_EQ(interrupted_text(reset), "Connection reset by peer");
}

TEST(WaitForCancel, EndsOnACancelRequestButNotOnTheCommit) {
  auto requested = std::make_shared<JobHandle>();
  // The 50 ms pause lets the wait begin before the request arrives, well within the 5 s limit.
  std::thread canceller([requested] {
    std::this_thread::sleep_for(50ms);
    requested->request_cancel();
  });
  EXPECT_TRUE(run_sync(platform::with_timeout(wait_for_cancel(requested), 5s)));
  canceller.join();
  // Asking again after a cancel reports the same state, so repeated requests do no harm.
  EXPECT_EQ(requested->request_cancel(), CancelState::cancel_requested);

  auto committed = std::make_shared<JobHandle>();
  ASSERT_TRUE(committed->commit());
  // A commit must not wake the waiter, so here running out of time is the pass. From then on a
  // cancel only reports the commit, and a second commit fails.
  EXPECT_FALSE(run_sync(platform::with_timeout(wait_for_cancel(committed), 100ms)));
  EXPECT_EQ(committed->request_cancel(), CancelState::committed);
  EXPECT_FALSE(committed->commit());
}

TEST(BuildLocks, OneBuildAtATimeAndAnAbandonedWaitLeavesNothingBehind) {
  auto locks = std::make_shared<BuildLocks>();
  auto held = run_sync(locks->lock("b-1"));
  auto waited = run_sync([](std::shared_ptr<BuildLocks> l) -> boost::asio::awaitable<bool> {
    // Index 0 would mean the lock won the race. When the sleep wins, the operator cancels the
    // pending lock, which makes it the abandoned wait of the test's name.
    auto raced = co_await (l->lock("b-1") || platform::sleep_for(100ms));
    co_return raced.index() == 0;
  }(locks));
  EXPECT_FALSE(waited) << "a second holder of one build";
  EXPECT_TRUE(run_sync(platform::with_timeout(locks->lock("b-2"), 1s)))
      << "builds block each other";
  // Assigning an empty lock releases "b-1". The next line then gets it within a second only if the
  // cancelled waiter was not handed the lock in between.
  held = BuildLock{};
  EXPECT_TRUE(run_sync(platform::with_timeout(locks->lock("b-1"), 1s)));
}

}  // namespace
}  // namespace quorvel::agent
