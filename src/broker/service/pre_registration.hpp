#pragma once
// Registering an agent name with the service before its worker starts (or
// taking its token from the cache), with up to three attempts, and the
// classification of the outcome.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "broker/service/session.hpp"
#include "vossmere/client/spawn.hpp"

namespace atb::service {

// RetriesExhausted (the last retryable error), Fatal (an error not worth
// retrying, or no registration client) or Registered (the token).
using PreRegistration = vossmere::SpawnOutcome;

// Without a registration client: Fatal at once, no attempt and no pause.
boost::asio::awaitable<PreRegistration> pre_register_agent(WorkspaceServiceClient client, std::string name,
                                                           std::string cli);

}  // namespace atb::service
