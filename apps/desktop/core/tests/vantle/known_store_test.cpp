/*
 * Exercises the saved list of known Vantles on a real temporary folder, through the store's tasks
 * and by looking at the disk afterwards. An update reads the list, changes one entry found by
 * fingerprint and writes the list back, and the tests cover what can go wrong on the way: updates
 * that overlap, text that does not parse, a list that cannot be opened and a folder that cannot be
 * made. The rule behind them is that a list which might still hold something is not overwritten
 * without a copy.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery_support.hpp"
#include "vantle/known.hpp"

namespace quorvel::vantle {
namespace {

using namespace discovery_test;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits. If stat fails the zeroed struct gives 0, which matches none
  // of the expected modes.
  return st.st_mode & 0777;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The model is fixed and the name has a default, so hits at different addresses share a
// fingerprint and update one entry instead of adding more.
ProbeHit hit_at(std::string_view address, std::optional<std::string> name = "Den") {
  return ProbeHit{VantleInfo{{"apps"}, "VT-100", std::move(name), "OS"}, addr(address),
                  Transport::remembered};
}

// An address off the local network is never stored: the next resolution would probe it first.
TEST(KnownStore, AnAddressOffTheLocalNetworkIsNeverStored) {
  Env env;
  ASSERT_TRUE(run_sync(remember_probed_vantle(env.ctx->known, hit_at("192.168.0.5"))));
  // The call succeeds although the address is refused: the entry is returned with the local
  // address it had before.
  auto saved = run_sync(remember_probed_vantle(env.ctx->known, hit_at("198.51.100.7")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->address, "192.168.0.5:8843");
  auto stored = run_sync(read_known_vantles(env.ctx->known));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].address, "192.168.0.5:8843");
  // Loopback is local only when the context allows it.
  EXPECT_EQ(run_sync(remember_probed_vantle(env.ctx->known, hit_at("127.0.0.1")))->address,
            "192.168.0.5:8843");
  // The last argument is what lets a loopback address in.
  EXPECT_EQ(run_sync(remember_probed_vantle(env.ctx->known, hit_at("127.0.0.1"), true))->address,
            "127.0.0.1:8843");
}

TEST(KnownStore, FirstUpdateMakesAPrivateFolderAndFile) {
  Env env;
  // A look-up before the first save finds no file and reports no entry, not an error.
  EXPECT_FALSE(run_sync(find_known_vantle(env.ctx->known, "192.168.0.5")));
  auto saved = run_sync(remember_probed_vantle(env.ctx->known, hit_at("192.168.0.5")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(mode_of(env.data), 0700u);
  // The parent did not exist either, and a folder made on the way must be as private as the last
  // one.
  EXPECT_EQ(mode_of(env.data.parent_path()), 0700u);
  EXPECT_EQ(mode_of(env.data / "vantles.json"), 0600u);
  ASSERT_EQ(env.known().size(), 1u);

  // An address without a port finds the entry at 8843; another port finds nothing.
  auto found = run_sync(find_known_vantle(env.ctx->known, "192.168.0.5"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, "192.168.0.5:8843");
  EXPECT_FALSE(run_sync(find_known_vantle(env.ctx->known, "192.168.0.5:9000")));
  EXPECT_TRUE(run_sync(find_known_vantle(env.ctx->known, saved->fingerprint)));
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(env.data)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(KnownStore, ConcurrentUpdatesAreNeverLost) {
  Env env;
  std::vector<std::future<std::expected<KnownVantle, std::error_code>>> pending;
  for (int i = 0; i < 24; ++i) {
    // The number is captured by value, since the change may run after the loop has moved on.
    KnownChange change = [i](KnownVantle& e) { e.name = "v" + std::to_string(i); };
    // Each update gets a strand of its own, so nothing but the store keeps them in order. The
    // fingerprints differ, as 10 becomes 63 zeros and an a, so an update that overwrote another's
    // result would leave fewer than 24 entries.
    pending.push_back(boost::asio::co_spawn(
        boost::asio::make_strand(platform::runtime_executor()),
        update_known_vantle(env.ctx->known, fmt::format("{:064x}", i), std::move(change)),
        boost::asio::use_future));
  }
  // All the updates must be finished before the list is read from the disk.
  for (auto& f : pending) ASSERT_TRUE(f.get());
  EXPECT_EQ(env.known().size(), 24u);
}

TEST(KnownStore, AnUnreadableListIsKeptAsideBeforeItIsReplaced) {
  Env env;
  fs::create_directories(env.data);
  // This is valid JSON, but its entry has nothing except a name, and the list reads as empty.
  std::ofstream(env.data / "vantles.json") << "{\"vantles\":[{\"name\":\"lost?\"}]}";
  EXPECT_TRUE(env.known().empty());
  ASSERT_TRUE(run_sync(remember_probed_vantle(env.ctx->known, hit_at("192.168.0.5"))));
  EXPECT_EQ(env.known().size(), 1u);
  std::vector<fs::path> aside;
  for (auto& e : fs::directory_iterator(env.data))
    if (e.path().filename().string().starts_with("vantles.json.corrupt-"))
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  // The copy holds the old text byte for byte, so what could not be read can still be recovered by
  // hand.
  EXPECT_EQ(read_text(aside[0]), "{\"vantles\":[{\"name\":\"lost?\"}]}");
  EXPECT_EQ(mode_of(aside[0]), 0600u);

  // Once the list reads again nothing more is set aside.
  ASSERT_TRUE(run_sync(remember_probed_vantle(env.ctx->known, hit_at("192.168.0.6"))));
  std::size_t count = 0;
  for (auto& e : fs::directory_iterator(env.data))
    count += e.path().filename().string().starts_with("vantles.json.corrupt-");
  EXPECT_EQ(count, 1u);
}

TEST(KnownStore, AFailedSaveReportsTheKindAndChangesNothing) {
  Env env;
  fs::create_directories(env.root);
  std::ofstream(env.root / "file") << "x";
  // A regular file stands where a folder is needed, so the store cannot make its own folder below
  // it.
  auto store = new_known_store(env.root / "file" / "sub");
  auto saved = run_sync(remember_probed_vantle(store, hit_at("192.168.0.5")));
  ASSERT_FALSE(saved);
  EXPECT_EQ(known_list_write_error(saved.error()).message,
            "This computer's list of Vantles could not be written (not a directory).");
}

// A list that exists but cannot be opened now is not an empty list: the update fails and the
// file stays as it is (here a link that cannot be followed, which fails even for root).
TEST(KnownStore, AListThatCannotBeOpenedIsNeverReplaced) {
  Env env;
  fs::create_directories(env.data);
  // The link names itself. A relative target is resolved from the link's own folder, so opening it
  // goes round until the system gives up with the error expected below.
  fs::create_symlink("vantles.json", env.data / "vantles.json");
  auto saved = run_sync(remember_probed_vantle(env.ctx->known, hit_at("192.168.0.5")));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_TRUE(fs::is_symlink(env.data / "vantles.json"));
  // The change does nothing, so the failure can come only from the list and not from the change.
  KnownChange nothing = [](KnownVantle&) {};
  EXPECT_FALSE(run_sync(update_known_vantle(env.ctx->known, std::string(64, 'a'), nothing)));
  EXPECT_FALSE(run_sync(remove_known_vantle(env.ctx->known, std::string(64, 'a'))));
  EXPECT_TRUE(fs::is_symlink(env.data / "vantles.json"));
  // Nothing was written beside it either.
  EXPECT_EQ(std::distance(fs::directory_iterator(env.data), fs::directory_iterator()), 1);
}

TEST(KnownStore, AFolderInPlaceOfTheListReadsAsEmptyAndIsNotReplaced) {
  Env env;
  // Here reading gives an empty list, so the save is what has to fail and leave the folder in
  // place.
  fs::create_directories(env.data / "vantles.json");
  EXPECT_TRUE(env.known().empty());
  EXPECT_FALSE(run_sync(find_known_vantle(env.ctx->known, "192.168.0.5")));
  auto saved = run_sync(remember_probed_vantle(env.ctx->known, hit_at("192.168.0.5")));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(fs::is_directory(env.data / "vantles.json"));
}

TEST(KnownStore, RemovingAnUnknownFingerprintDoesNotRewrite) {
  Env env;
  auto saved = run_sync(remember_probed_vantle(env.ctx->known, hit_at("192.168.0.5")));
  ASSERT_TRUE(saved);
  struct stat before {};
  ::stat((env.data / "vantles.json").c_str(), &before);
  ASSERT_TRUE(run_sync(remove_known_vantle(env.ctx->known, std::string(64, '0'))));
  struct stat after {};
  ::stat((env.data / "vantles.json").c_str(), &after);
  // A save puts a new file in place of the old one, so the same inode number shows that no save
  // took place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A fingerprint that is in the list does cause a rewrite, which shows that the removal above was
  // skipped for want of a match.
  ASSERT_TRUE(run_sync(remove_known_vantle(env.ctx->known, saved->fingerprint)));
  EXPECT_TRUE(env.known().empty());
}

}  // namespace
}  // namespace quorvel::vantle
