// `Native`: what the page commands need of the core (the core, the background agent, the
// sign-in in progress and the discovery counter), and the start-up assembly that builds it with
// the core's host. The program reaches the core through `Core`, `CoreHost` and `Native` only.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/state.hpp"
#include "core.hpp"
#include "runtime/guarded.hpp"
#include "shell/shell.hpp"
#include "test_hooks.hpp"

namespace quorvel::app {

// What the page is shown of a sign-in that waits for approval.
struct SignInDetails {
  std::string userCode;
  std::string verificationUri;
  std::string verificationUriComplete;
  std::int64_t expiresAt = 0;  // milliseconds since the Unix epoch
  friend bool operator==(const SignInDetails&, const SignInDetails&) = default;
};

// The handle of a running sign-in poll task (commands/session.cpp).
struct SignInPoll;

struct SignInState {
  std::optional<SignInDetails> pending;
  // Raised by every sign-in start and every sign-out: a poll task whose number is no longer
  // the current one has been taken over and changes nothing.
  std::uint64_t attempt = 0;
  std::shared_ptr<SignInPoll> poll_task;
};

struct Native {
  Native(core::CorePtr core_, agent::AgentPtr agent_)
      : core(std::move(core_)), agent(std::move(agent_)) {}
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  const core::CorePtr core;
  const agent::AgentPtr agent;
  // Held for a few statements, never across a wait, never together with the session lock.
  platform::Guarded<SignInState> sign_in;
  std::atomic<std::uint64_t> discovery{0};
};

// The values the core is built with: the cloud API origin, the program's version, the data and
// cache folders, and the switches of the test hooks (loopback addresses, no sweep, no mDNS). A
// build with test hooks also accepts an http API origin on a loopback host (the generated
// configuration lets only such a build have one) and trusts the test authority.
core::CoreConfig core_config(std::string api_origin, std::string version,
                             std::filesystem::path data_folder, std::filesystem::path cache_folder,
                             const CoreTestHooks& hooks, bool test_build,
                             std::optional<std::filesystem::path> test_ca);

// The core, its host (an AppHost on `app`), this computer's host name, the agent and Native, in
// that order. Sends nothing, starts nothing and touches neither the keyring nor any file. Fails
// with the sentence the program stops with when a client of the core cannot be built.
std::expected<std::shared_ptr<Native>, std::string> assemble_native(const AppHandle& app,
                                                                    core::CoreConfig config);

}  // namespace quorvel::app
