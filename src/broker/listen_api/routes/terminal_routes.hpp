#pragma once
// Typing into an agent's terminal, resizing it and reading its screen.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "broker/listen_api/api_state.hpp"
#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/forward.hpp"
#include "broker/listen_api/router.hpp"
#include "broker/protocol/value_enums.hpp"

namespace atb::listen_api::routes {

inline constexpr std::chrono::milliseconds kSnapshotTimeout{5000};

// One input write: the loop's value, or an error text that begins with its
// code ("internal_error: internal channel closed" when the loop is gone,
// "internal_error: internal reply dropped" when it never answered).
using PtyInputResult = std::variant<nlohmann::json, std::string>;
PtyInputResult pty_input_result(LoopAnswer<runtime::ApiReply> answer);

// Under the agent's input lock, one WritePty through the loop.
boost::asio::awaitable<PtyInputResult> write_pty_input(const ApiState& state, std::string name, std::string data);

// 200 with the value, or the error body classified by the text's code.
HttpResponse classified_reply(PtyInputResult result);

// The format asked for, or 400 invalid_format quoting the raw value.
Extracted<protocol::SnapshotFormat> snapshot_format_of(const std::optional<std::string>& raw);

boost::asio::awaitable<RouteOutcome> write_agent_input_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> resize_agent_pty_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> get_agent_snapshot_handler(const ApiState& state, HttpRequest request);

}  // namespace atb::listen_api::routes
