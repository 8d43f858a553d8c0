// The update facility's settings as this program builds them: the feed addresses and key of the
// generated configuration, the running version and the program's user agent; in a build with
// test hooks also loopback http addresses and the test authorities of QUORVEL_TEST_CA.
#pragma once

#include <string>

#include "updater/updater.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

platform::updater::UpdaterConfig updater_config(const webshell::UpdaterSettings& settings,
                                                std::string version);

}  // namespace quorvel::app
