#pragma once
// The Codex app server's standard error, logged line by line at debug level.

namespace atb::codex_session {

// Starts a detached thread that reads `fd` to its end and closes it.
void log_codex_stderr(int fd);

}  // namespace atb::codex_session
