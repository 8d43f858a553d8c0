/*
 * Runs the program's own assembly inside the test process, against the fakes of world_. A test
 * calls start_app first and assemble_core after it, because the core is built on app_. Both report
 * failure through ASSERT, which leaves only the helper itself, so the calling test goes on unless
 * it checks for a fatal failure.
 */
#include "program_fixture.hpp"

#include <glib.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "env.hpp"
#include "log.hpp"
#include "secret_store.hpp"

namespace quorvel::app {

void ProgramFixture::SetUp() {
  char pattern[] = "/tmp/quorvel-program-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root_ = pattern;
  // A proxy set on the machine could otherwise catch the requests meant for the local fakes.
  testing::clear_proxy_env();
}

void ProgramFixture::TearDown() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing.
  if (!HasFailure()) std::filesystem::remove_all(root_, ignored);
}

bool ProgramFixture::real_keyring() {
  const char* mode = std::getenv("QUORVEL_KEYRING_MODE");
  // The null check comes first, as a string_view must not be made from a null pointer.
  return mode && std::string_view(mode) == "keyring";
}

void ProgramFixture::start_app(std::string_view app_id) {
  auto app = webshell::AppBuilder().build(std::string(app_id), {"/opt/quorvel/quorvel"});
  ASSERT_TRUE(app) << app.error();
  app_ = *app;
  auto log = std::make_shared<Log>(root_ / "logs");
  register_app_log(log);
  app_->manage(log);
}

void ProgramFixture::assemble_core() {
  auto config = core_config(world_.cloud.origin(), "1.2.3", root_ / "data", root_ / "cache",
                            CoreTestHooks{true, true, true}, true, std::nullopt);
  // Has to happen before the config is moved into the assembly; in a keyring session the choice of
  // core_config stands.
  if (!real_keyring()) config.secrets = std::make_shared<core::MemorySecretStore>();
  auto native = assemble_native(app_, std::move(config));
  ASSERT_TRUE(native) << native.error();
  native_ = *native;
}

// A log file that does not exist yet reads as empty text, so this can be polled.
std::string ProgramFixture::log_text() const {
  std::ifstream in(root_ / "logs" / std::string(kLogFileName));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ProgramFixture::run_main_queue() {
  // FALSE means do not block: each call handles what is ready, and the loop ends once nothing is.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace quorvel::app
