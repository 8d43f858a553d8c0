// KeychainStore against a real Secret Service (gnome-keyring-daemon on a private session bus
// that keychain_session.sh makes), and against a bus where nothing answers for it.
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "keychain_store.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;

std::string mode() {
  const char* m = std::getenv("QUORVEL_KEYRING_MODE");
  return m ? m : "";
}

// Skips when the daemon is not installed; fails when the test was not started by the wrapper,
// which is what keeps it off the user's own keyring.
#define REQUIRE_MODE(expected)                                                        \
  do {                                                                                \
    if (mode() == "missing") GTEST_SKIP() << "gnome-keyring-daemon is not installed"; \
    ASSERT_EQ(mode(), expected) << "run these tests through keychain_session.sh";     \
  } while (0)

StoreError backend(std::string_view text) {
  return StoreError::backend(std::string(text));
}

std::optional<std::string> shown(
    const std::expected<std::optional<std::string>, StoreError>& read) {
  if (!read) return "<failed: " + fmt_store_error(read.error()) + ">";
  return *read;
}

// The text read, "<failed: ...>" when the read failed: by the store's asynchronous read on the
// runtime (which asks the bus from the io worker itself once the entry was read before), then by
// its blocking get, which must agree.
std::optional<std::string> read(SecretStore& store, const std::string& name) {
  auto async =
      boost::asio::co_spawn(platform::runtime_executor(), store.read(name), boost::asio::use_future)
          .get();
  auto blocking = store.get(name);
  if (shown(async) != shown(blocking)) return "<differ: " + *shown(async) + ">";
  return shown(async);
}

// Direct access to the Secret Service, to look at and plant items behind the store's back.
struct Direct {
  SecretService* service = nullptr;
  Direct() {
    GError* error = nullptr;
    service =
        secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                                SECRET_SERVICE_LOAD_COLLECTIONS),
                                nullptr, &error);
    if (error) {
      ADD_FAILURE() << "secret service: " << error->message;
      g_error_free(error);
    }
  }
  ~Direct() {
    if (service) g_object_unref(service);
  }

  GHashTable* attributes(const std::string& name) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"),
                        g_strdup(std::string(keychain_service).c_str()));
    g_hash_table_insert(table, g_strdup("username"), g_strdup(name.c_str()));
    return table;
  }

  // The items with exactly this entry's attributes.
  std::vector<std::string> item_collections(const std::string& name) {
    GHashTable* attrs = attributes(name);
    GError* error = nullptr;
    GList* items =
        secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attrs);
    std::vector<std::string> out;
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return out;
    }
    for (GList* l = items; l; l = l->next) {
      const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
      std::string p(path);
      out.push_back(p.substr(0, p.rfind('/')));
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  std::string default_collection_path() {
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return {};
    }
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
    return path;
  }

  // A further item with the same attributes, never replacing one.
  void plant(const std::string& name, std::string_view bytes, const char* content_type) {
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    GHashTable* attrs = attributes(name);
    SecretValue* value =
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
    SecretItem* item = secret_item_create_sync(collection, nullptr, attrs, "planted", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(collection);
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    if (item) g_object_unref(item);
  }

  void clear(const std::string& name) {
    GHashTable* attrs = attributes(name);
    while (secret_service_clear_sync(service, nullptr, attrs, nullptr, nullptr)) {
    }
    g_hash_table_unref(attrs);
  }
};

class KeychainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_MODE("keyring"); }
  std::string entry(std::string_view suffix = "") {
    return std::string("test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           std::string(suffix);
  }
  KeychainStore store_;
};

TEST_F(KeychainStoreTest, SetGetReplaceDelete) {
  const std::string name = entry();
  Direct direct;
  EXPECT_EQ(read(store_, name), std::optional<std::string>());

  ASSERT_TRUE(store_.set(name, R"({"refreshToken":"r1"})"));
  EXPECT_EQ(read(store_, name), std::optional<std::string>(R"({"refreshToken":"r1"})"));
  // Kept as one item of the default collection under the service and the entry's name.
  auto collections = direct.item_collections(name);
  ASSERT_EQ(collections.size(), 1u);
  EXPECT_EQ(collections[0], direct.default_collection_path());

  ASSERT_TRUE(store_.set(name, "second \xC3\xA9 \xE2\x9C\x93"));
  EXPECT_EQ(read(store_, name), std::optional<std::string>("second \xC3\xA9 \xE2\x9C\x93"));
  EXPECT_EQ(direct.item_collections(name).size(), 1u);

  ASSERT_TRUE(store_.remove(name));
  EXPECT_EQ(read(store_, name), std::optional<std::string>());
  EXPECT_TRUE(direct.item_collections(name).empty());
  // Deleting what is not there succeeds.
  EXPECT_TRUE(store_.remove(name));
}

TEST_F(KeychainStoreTest, AnEmptyTextReadsAsNone) {
  const std::string name = entry();
  ASSERT_TRUE(store_.set(name, ""));
  EXPECT_EQ(read(store_, name), std::optional<std::string>());
  EXPECT_TRUE(store_.remove(name));
}

TEST_F(KeychainStoreTest, InvalidNamesAreRefusedBeforeTheKeychain) {
  for (std::string name : {std::string(), std::string(".hidden"), std::string("a/b"),
                           std::string("a:b"), std::string(129, 'x')}) {
    EXPECT_EQ(store_.get(name).error(), StoreError::invalid_name()) << name;
    EXPECT_EQ(store_.set(name, "x").error(), StoreError::invalid_name()) << name;
    EXPECT_EQ(store_.remove(name).error(), StoreError::invalid_name()) << name;
  }
  const std::string longest(128, 'y');
  ASSERT_TRUE(store_.set(longest, "ok"));
  EXPECT_EQ(read(store_, longest), std::optional<std::string>("ok"));
  EXPECT_TRUE(store_.remove(longest));
}

TEST_F(KeychainStoreTest, TwoMatchingItemsAreAmbiguous) {
  const std::string name = entry();
  Direct direct;
  ASSERT_TRUE(store_.set(name, "one"));
  direct.plant(name, "two", "text/plain");
  const auto ambiguous = backend(keychain_text::ambiguous);
  EXPECT_EQ(store_.get(name).error(), ambiguous);
  EXPECT_EQ(store_.set(name, "three").error(), ambiguous);
  EXPECT_EQ(store_.remove(name).error(), ambiguous);
  EXPECT_EQ(fmt_store_error(ambiguous), "the secret store failed: more than one entry matches");
  direct.clear(name);
}

// A read asks for the secret of the item it read last together with the search: what others did
// to the entry in between is still seen.
TEST_F(KeychainStoreTest, AReadSeesWhatChangedSinceTheLastRead) {
  const std::string name = entry();
  Direct direct;
  KeychainStore other;
  ASSERT_TRUE(store_.set(name, "one"));
  EXPECT_EQ(read(store_, name), std::optional<std::string>("one"));

  // Replaced by a new item.
  direct.clear(name);
  ASSERT_TRUE(other.set(name, "two"));
  EXPECT_EQ(read(store_, name), std::optional<std::string>("two"));
  // A second item beside it.
  direct.plant(name, "three", "text/plain");
  EXPECT_EQ(store_.get(name).error(), backend(keychain_text::ambiguous));
  // Gone.
  direct.clear(name);
  EXPECT_EQ(read(store_, name), std::optional<std::string>());
  ASSERT_TRUE(other.set(name, "four"));
  EXPECT_EQ(read(store_, name), std::optional<std::string>("four"));
  EXPECT_TRUE(store_.remove(name));
}

TEST_F(KeychainStoreTest, AValueThatIsNotTextIsReported) {
  const std::string name = entry();
  Direct direct;
  direct.plant(name, "\xff\xfe\x01", "application/octet-stream");
  EXPECT_EQ(store_.get(name).error(), backend(keychain_text::bad_encoding));
  EXPECT_TRUE(store_.remove(name));
}

TEST_F(KeychainStoreTest, TheAsynchronousWrappersRunManyCallsAtOnce) {
  auto store = std::make_shared<KeychainStore>();
  const std::string base = entry("-");
  auto task = [](std::shared_ptr<SecretStore> store,
                 std::string name) -> boost::asio::awaitable<bool> {
    const std::string text = "value of " + name;
    if (!co_await store_secret(store, name, text)) co_return false;
    auto read = co_await read_secret(store, name);
    if (!read || *read != text) co_return false;
    if (!co_await delete_secret(store, name)) co_return false;
    auto gone = co_await read_secret(store, name);
    co_return gone && !*gone;
  };
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(boost::asio::co_spawn(boost::asio::make_strand(platform::runtime_executor()),
                                            task(store, base + std::to_string(i)),
                                            boost::asio::use_future));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  auto invalid = boost::asio::co_spawn(platform::runtime_executor(), read_secret(store, "bad/name"),
                                       boost::asio::use_future)
                     .get();
  EXPECT_EQ(invalid.error(), StoreError::invalid_name());
}

TEST(KeychainNoService, TheFirstFailureIsKeptAndAnswersEveryLaterCall) {
  REQUIRE_MODE("absent");
  KeychainStore store;
  // A bad name fails as such: the bus was not asked.
  EXPECT_EQ(store.get("a/b").error(), StoreError::invalid_name());

  auto first = store.get("session");
  ASSERT_FALSE(first);
  ASSERT_FALSE(first.error().is_invalid_name());
  EXPECT_EQ(first.error(), backend(keychain_text::no_default_store));
  EXPECT_EQ(store.set("session", "x").error(), first.error());
  EXPECT_EQ(store.remove("session").error(), first.error());

  // Now a Secret Service appears on this bus. A new store finds it; the first one keeps its
  // failure without asking again.
  ASSERT_EQ(std::system("echo -n test | gnome-keyring-daemon --daemonize --unlock "
                        "--components=secrets >/dev/null"),
            0);
  bool reached = false;
  for (int i = 0; i < 50 && !reached; ++i) {
    KeychainStore fresh;
    reached = fresh.get("session").has_value();
    if (!reached) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(reached) << "the daemon started by the test never answered";
  EXPECT_EQ(store.get("session").error(), first.error());
}

}  // namespace
}  // namespace quorvel::core
