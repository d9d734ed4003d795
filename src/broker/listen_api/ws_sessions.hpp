#pragma once
// The two WebSocket connections of the local API, run on a socket a route
// took over. Beast stays inside their source files.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "broker/listen_api/dashboard_text.hpp"
#include "broker/listen_api/http_types.hpp"
#include "broker/listen_api/pty_input_locks.hpp"
#include "broker/listen_api/replay_buffer.hpp"
#include "broker/loop_messages/listen_api_request.hpp"
#include "net/channel.hpp"

namespace atb::listen_api {

inline constexpr std::size_t kPtyInputMessageMax = 2 * 1024 * 1024;

// /ws: a replay_gap notice when `since` lies below the oldest retained
// event, the retained events up to the latest number, then live events and
// a Ping every 30 s; a live_gap notice {"kind":"live_gap","skipped":N} where
// the client fell so far behind that N texts were lost. The client is never read.
// A closing item on the broadcast ends it with a Close frame 1001 (going
// away), the client's answer awaited a second at most.
boost::asio::awaitable<void> dashboard_events_ws(TakenConnectionPtr connection, DashboardSender events_tx,
                                                 ReplayBuffer replay, std::uint64_t since);
// Waits until no /ws connection of this process is open (or the deadline has passed).
boost::asio::awaitable<void> wait_for_dashboards_closed(std::chrono::steady_clock::time_point deadline);

// /api/input/{name}/stream: checks the agent with the loop, greets, then
// writes each message to the agent's terminal under its input lock.
boost::asio::awaitable<void> pty_input_ws(TakenConnectionPtr connection,
                                          net::Sender<runtime::ListenApiRequest> request_tx,
                                          std::shared_ptr<PtyInputLocks> locks, std::string name);

}  // namespace atb::listen_api
