#pragma once
// Which of a Codex agent's arguments its app server is started with.

#include <string>
#include <vector>

namespace atb::codex_session {

// The configuration options (-c, -s, --cd, --cwd, --config, --profile,
// --sandbox, --approval-policy, --ask-for-approval, with their values, joined
// by "=" or in the next argument) and the flags --full-auto and
// --dangerously-bypass-approvals-and-sandbox, in order; "--" ends the walk.
std::vector<std::string> codex_app_server_args(const std::vector<std::string>& args);

}  // namespace atb::codex_session
