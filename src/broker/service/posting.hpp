#pragma once
// Acting on the service as the broker's own agent of one workspace: an
// agent-level client from its token, posting a message to a channel or as a
// direct message, and asking the service to spawn (pre-register) an agent.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "broker/service/session.hpp"
#include "common/error.hpp"
#include "vossmere/client/client.hpp"
#include "vossmere/client/registration.hpp"
#include "vossmere/wire/injection_mode.hpp"

namespace atb::service {

// The registration error's text alone on failure; "SDK trellan client not
// initialized" without a registration client.
boost::asio::awaitable<Result<vossmere::VossMere>> build_sdk_trellan_client(WorkspaceServiceClient client);

// "#name" goes to that channel, every other target (the empty one too) is a
// direct message.
boost::asio::awaitable<Result<void>> send_vossmere_message(
    WorkspaceServiceClient client, std::string target, std::string text,
    std::optional<vossmere::MessageInjectionMode> mode);

// The agent's token; the caller puts its own time limit around it.
boost::asio::awaitable<vossmere::RegistrationResult> request_vossmere_spawn(WorkspaceServiceClient client,
                                                                            std::string name,
                                                                            std::optional<std::string> cli);

// The same within `limit`: none when the limit passes first (the call is then
// abandoned).
boost::asio::awaitable<std::optional<vossmere::RegistrationResult>> request_vossmere_spawn_within(
    WorkspaceServiceClient client, std::string name, std::optional<std::string> cli,
    std::chrono::steady_clock::duration limit);

}  // namespace atb::service
