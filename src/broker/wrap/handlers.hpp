#pragma once
// The branch handlers of the wrap loop, one file each; every one runs inside
// the loop's task and finishes before the loop turns again.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "broker/service/session.hpp"
#include "broker/wrap/wrap_state.hpp"

namespace atb::wrap {

// Keystrokes go to the agent unchanged; a failed write is dropped.
void handle_keystroke(WrapLoopState& state, const std::string& chunk);

// Passthrough, screen state, id pre-seeding, prompt responders, then the echo step.
void handle_pty_output(WrapLoopState& state, const std::string& chunk);
// Bytes to `fd`, retrying partial writes; false on an error (a write taking none counts).
bool write_all_fd(int fd, std::string_view bytes);
// Appends and keeps the buffer within 4000 bytes (3000 kept after a cut).
void append_outbound_ids(std::string& buffer, std::string_view stripped);
// Inserts "<workspace>:<id>" for each id found and each membership.
void preseed_outbound_ids(WrapLoopState& state);

void handle_nudge_tick(WrapLoopState& state);
void handle_console_resize(WrapLoopState& state);

// Filters one service event and queues it as a delivery when it is for this agent.
boost::asio::awaitable<void> accept_inbound_message(WrapLoopState& state, service::WorkspaceEvent item,
                                                    service::WorkspaceHandle membership);
// The membership of the workspace, else the session's default.
const service::WorkspaceHandle& membership_for(const WrapLoopState& state, const std::string& workspace_id);
boost::asio::awaitable<void> handle_service_event(WrapLoopState& state, service::WorkspaceEvent item);

// The delivery pump: at most one injection per tick.
boost::asio::awaitable<void> handle_delivery_tick(WrapLoopState& state);
boost::asio::awaitable<void> inject_delivery(WrapLoopState& state, WrapDelivery delivery);
// Echo step at the end of each output turn, on the decoded chunk.
void verify_echoes(WrapLoopState& state, std::string_view text);
// Keeps the echo buffer within 16000 bytes (12000 kept after a cut).
void append_echo_buffer(std::string& buffer, std::string_view text);
void handle_echo_tick(WrapLoopState& state, Clock::time_point now);

}  // namespace atb::wrap
