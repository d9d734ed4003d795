#pragma once
// The pure parts of starting an agent through the local API: the agent's
// `AgentSpec` from the request's options, the text of a failed
// pre-registration, and the first-task preamble rebuilt from an earlier
// session's continuity notes.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "broker/loop_messages/listen_api_request.hpp"
#include "broker/types/agent_spec.hpp"
#include "common/error.hpp"
#include "vossmere/client/registration.hpp"

namespace atb::requests {

// Checks in a fixed order; the first failure is the reply text. An empty
// channel list becomes `default_channels`.
Result<types::AgentSpec> parse_spawn_request_options(const runtime::api_request::Spawn& request,
                                                     const std::vector<std::string>& default_channels);

// The client's registration failure text with "register agent" read as
// "pre-register worker".
std::string registration_error_context(std::string_view name, const vossmere::RegistrationError& error);

// A name that stays inside its folder: no separator, not "." or "..", not empty.
bool is_plain_file_name(std::string_view name);

// The preamble built from a continuity record of agent `continue_from`.
std::string continuity_text(std::string_view continue_from, const nlohmann::json& record);
// The preamble alone, or followed by the current task.
std::string task_with_continuity(const std::string& preamble, const std::optional<std::string>& task);

}  // namespace atb::requests
