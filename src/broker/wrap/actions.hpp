#pragma once
// The two service actions a wrap session offers, `spawn` and `release`, and
// the child agents they start: further wrap sessions of this same program.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/service/event_mapping.hpp"
#include "broker/service/session.hpp"
#include "broker/types/workspace.hpp"
#include "broker/util/main_helpers.hpp"
#include "broker/wrap/wrap_state.hpp"
#include "common/child_process.hpp"
#include "common/error.hpp"
#include "vossmere/client/requests.hpp"

namespace atb::wrap {

inline constexpr const char* kSpawnerLogTarget = "trellan_broker::spawner";
inline constexpr std::chrono::seconds kChildReleaseLimit{2};

// A status line while the agent's screen is shown: "\r\n" before and after,
// controls in the text escaped.
void write_operator_line(std::string_view text);

// `spawn` first, then `release`, each handled by `handler_agent`.
std::vector<vossmere::CreateActionRequest> wrap_action_definitions(const std::string& handler_agent);
// Failures are logged; start-up goes on.
boost::asio::awaitable<void> register_wrap_actions(const service::WorkspaceHandle& membership);

// Scope check, read, carry out, one completion. Never fails.
boost::asio::awaitable<void> handle_wrap_action(WrapLoopState& state, service::ActionInvokedEvent invocation,
                                                service::WorkspaceHandle membership);

// Only the agent programs this mode knows how to start may be spawned.
bool is_known_agent_program(std::string_view cli);

// What a child agent is started with, before its process exists.
struct WrapChildCommandInputs {
  std::string executable;
  std::string program;
  std::vector<std::string> mcp_args;
  std::vector<std::string> child_args;
  NameValueList identity_env;  // spawned_agent_env, in its order
  std::optional<std::string> agent_token;
  child::EnvList parent_env;
};
// `<exe> wrap <program> <mcp args> <args>`; the parent's environment less the
// names set here, then the identity list, the token and the two agent switches.
child::ChildCommand wrap_child_command(const WrapChildCommandInputs& inputs);

// Pre-registers and starts the child; its pid, or the error whose message is reported.
boost::asio::awaitable<Result<std::uint32_t>> launch_wrap_child(WrapLoopState& state,
                                                                types::SpawnParams params, std::string owner,
                                                                const service::WorkspaceHandle& membership);

// Every 5 s: children that have ended are reported once and forgotten.
void reap_wrap_children(WrapLoopState& state);
// At shutdown, one after another.
boost::asio::awaitable<void> release_wrap_children(WrapLoopState& state);
// Terminates at once and waits; "unknown child {}" without such a child.
boost::asio::awaitable<Result<void>> release_wrap_child(WrapLoopState& state, std::string name);

}  // namespace atb::wrap
