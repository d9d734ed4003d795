#pragma once
// Obtaining an agent token for a named agent of a workspace: from the token
// cache, refused while a local rate-limit block lasts, else by the service's
// spawn request (POST /v1/agents/spawn).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "vossmere/client/registration.hpp"

namespace vossmere {

// How long a 429 answer blocks a name, and the pause between spawn attempts.
inline constexpr std::chrono::seconds kRateLimitBlock{60};
inline constexpr std::chrono::milliseconds kSpawnRetryWait{2000};
inline constexpr int kSpawnAttempts = 3;

boost::asio::awaitable<RegistrationResult> spawn_agent(TrellanClient client, std::string name,
                                                       std::optional<std::string> cli = std::nullopt);

struct SpawnOutcome {
  enum class Kind { RetriesExhausted, Fatal, Registered };
  Kind kind = Kind::Fatal;
  std::optional<RegistrationError> error;  // RetriesExhausted and Fatal
  std::string token;                       // Registered

  static SpawnOutcome retries_exhausted(RegistrationError e) {
    return {Kind::RetriesExhausted, std::move(e), {}};
  }
  static SpawnOutcome fatal(RegistrationError e) { return {Kind::Fatal, std::move(e), {}}; }
  static SpawnOutcome registered(std::string t) { return {Kind::Registered, std::nullopt, std::move(t)}; }
};

// Up to three spawn_agent calls, 2 s apart (scaled like the request loop's
// waits), while the failure is Blocked, RateLimited or Transport.
boost::asio::awaitable<SpawnOutcome> spawn_agent_with_retries(TrellanClient client, std::string name,
                                                              std::optional<std::string> cli = std::nullopt);

// The outcome the broker reports when a workspace has no registration client.
SpawnOutcome spawn_without_client(std::string name);

}  // namespace vossmere
