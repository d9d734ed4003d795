#pragma once
// Putting frames on a process's bounded outbound queue: plain frames, error
// frames, events, typed broker events, events of the local API under a time
// limit; and announcing an agent's state to the service's stream.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "broker/protocol/broker_event.hpp"
#include "broker/protocol/envelope.hpp"
#include "broker/service/session.hpp"
#include "common/error.hpp"
#include "net/channel.hpp"

namespace atb::runtime {

using FrameSender = net::Sender<protocol::ProtocolEnvelope>;
using FrameReceiver = net::Receiver<protocol::ProtocolEnvelope>;

inline constexpr std::size_t kBrokerOutboundCapacity = 1024;

// Waits for a free slot. Fails with "failed to enqueue outbound frame" over
// "channel closed" once the consumer is gone.
boost::asio::awaitable<Result<void>> enqueue_frame(FrameSender& tx, std::string type,
                                                   std::optional<std::string> request_id,
                                                   nlohmann::json payload);
boost::asio::awaitable<Result<void>> emit_event_frame(FrameSender& tx, nlohmann::json payload);
// The event is taken by value: callers often pass a temporary (or another
// event type converted to one) that is gone before the awaitable runs.
boost::asio::awaitable<Result<void>> emit_broker_event(FrameSender& tx, protocol::BrokerEvent event);
// Never fails: a closed queue or a passed deadline is a warning and the event is lost.
boost::asio::awaitable<void> emit_http_api_event(FrameSender& tx, nlohmann::json payload,
                                                 std::chrono::milliseconds timeout);
boost::asio::awaitable<Result<void>> send_error_frame(FrameSender& tx, std::optional<std::string> request_id,
                                                      std::string code, std::string message, bool retryable,
                                                      std::optional<nlohmann::json> data);

// {"agent":{"name"},"reason"?,"state","timestamp","type":"agent.state"}.
nlohmann::json agent_state_message(std::string_view name, std::string_view state,
                                   const std::optional<std::string>& reason);
// Hands the message to the stream bridge without waiting: a full or closed
// command channel drops it with a debug line, so a stalled stream never
// holds up the caller.
void publish_agent_state(net::Sender<service::BridgeCommand>& commands, std::string_view name,
                         std::string_view state, const std::optional<std::string>& reason);

// RFC 3339 in UTC with none, 3, 6 or 9 fraction digits, whichever is the
// shortest exact one; `zulu` ends it in "Z", otherwise "+00:00".
std::string rfc3339_shortest(std::chrono::system_clock::time_point when, bool zulu);

}  // namespace atb::runtime
