#pragma once
// A resumable Codex thread, made before a Codex agent starts: the Codex
// program runs once as a JSON-RPC app server on its standard streams, starts
// a thread in the agent's folder, gets one empty assistant message injected,
// and is killed. The broker's spawning then starts the agent on that thread.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace atb::codex_session {

inline constexpr std::chrono::milliseconds kSessionLimit{15000};

// The thread id, or the error of the step that failed. `env` is set over
// the inherited environment. The app server's process group is killed and
// reaped before this returns, whatever the outcome; `limit` bounds it all.
Result<std::string> create_codex_session(const std::string& program, const std::string& cwd,
                                         const std::vector<std::pair<std::string, std::string>>& env,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit = kSessionLimit);

}  // namespace atb::codex_session
