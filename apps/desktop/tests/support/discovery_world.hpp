// What the discovery command tests share: the program's own assembly of the core on temporary
// folders (an in-memory keyring, a home folder of its own so no companion-tool address is read
// from the real one, nothing sent to the cloud), and a recorder of a run's page events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/discovery.hpp"
#include "log.hpp"
#include "native.hpp"
#include "routes.hpp"
#include "secret_store.hpp"
#include "temp_dir.hpp"
#include "vantle/known.hpp"

namespace quorvel::e2e {

// The events of discovery runs, in the order they were handed over.
class EventRecorder {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  app::DiscoveryEvents sink() {
    return [this](std::string name, nlohmann::ordered_json payload) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(name), nlohmann::json::parse(payload.dump())});
      }
      changed_.notify_all();
    };
  }

  // Waits for the end of run `id`; false when it did not come in time.
  bool wait_finished(const std::string& id,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == "qv:discovery_finished" && e.payload["discoveryId"] == id) return true;
      }
      return false;
    });
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Run `id`'s events: the found Vantles' records in order, and its end (null until it came).
  // Fails the test when a found event of the run follows its end.
  std::pair<std::vector<nlohmann::json>, nlohmann::json> run(const std::string& id) const {
    std::vector<nlohmann::json> found;
    nlohmann::json finished;
    for (const auto& e : events()) {
      if (e.payload["discoveryId"] != id) continue;
      if (e.name == "qv:vantle_found") {
        EXPECT_TRUE(finished.is_null()) << "a Vantle of " << id << " after its end";
        found.push_back(e.payload["vantle"]);
      } else if (e.name == "qv:discovery_finished") {
        EXPECT_TRUE(finished.is_null()) << id << " ended twice";
        finished = e.payload;
      } else {
        ADD_FAILURE() << "unexpected event " << e.name;
      }
    }
    return {std::move(found), std::move(finished)};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The application with its log, shell and Native, on temporary folders.
struct DiscoveryWorld {
  testing::TempDir temp{"quorvel-discovery-commands"};
  app::AppHandle app;
  std::shared_ptr<app::Native> native;
  std::shared_ptr<core::MemorySecretStore> secrets = std::make_shared<core::MemorySecretStore>();

  void start(app::CoreTestHooks hooks) {
    auto built = webshell::AppBuilder().build("app.quorvel.discoverytest", {"/opt/quorvel/q"});
    ASSERT_TRUE(built) << built.error();
    app = *built;
    auto log = std::make_shared<app::Log>(temp.path() / "logs");
    app::register_app_log(log);
    app->manage(log);
    app->manage(std::make_shared<app::Shell>(*app::parse_url("https://quorvel.example"), "1.2.3",
                                             "https://d.example", nullptr));
    // Nothing here reaches the cloud: its origin is a loopback port nobody listens on.
    auto config = app::core_config("http://127.0.0.1:9", "1.2.3", data(), temp.path() / "cache",
                                   hooks, true, std::nullopt);
    config.home = temp.path() / "home";
    config.secrets = secrets;
    auto assembled = app::assemble_native(app, std::move(config));
    ASSERT_TRUE(assembled) << assembled.error();
    native = *assembled;
    app->manage(native);
  }

  std::filesystem::path data() const { return temp.path() / "data"; }
  void save_known(const std::vector<vantle::KnownVantle>& list) const {
    ASSERT_TRUE(vantle::save_known_vantles(data() / "vantles.json", list));
  }
  std::vector<vantle::KnownVantle> known() const {
    return vantle::load_known_vantles(data() / "vantles.json");
  }
  std::string log_text() const { return temp.read(std::filesystem::path("logs") / "quorvel.log"); }
};

}  // namespace quorvel::e2e
