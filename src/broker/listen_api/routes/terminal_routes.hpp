#pragma once
// Typing into an agent's terminal, resizing it and reading its screen.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "broker/listen_api/routes/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "broker/protocol/value_enums.hpp"

namespace atb::listen_api::routes {

inline constexpr std::chrono::milliseconds kSnapshotTimeout{5000};

// The answer of one input write: the loop's value, or an error text whose
// beginning is its code ("internal_error: internal channel closed" when the
// loop is gone, "internal_error: internal reply dropped" when unanswered).
using InputOutcome = std::variant<nlohmann::json, std::string>;
InputOutcome input_outcome(Forwarded<runtime::ApiReply> outcome);

// One WritePty through the loop; the caller holds the agent's input lock.
boost::asio::awaitable<InputOutcome> forward_pty_input(RequestSender tx, std::string name, std::string data);

// 200 with the value, or the classified error body.
JsonReply input_reply(InputOutcome outcome);

JsonReply resize_reply(Forwarded<runtime::ApiReply> outcome);
boost::asio::awaitable<JsonReply> resize_agent_pty(RequestSender tx, std::string name, std::uint16_t rows,
                                                   std::uint16_t cols);

// The format asked for, or the 400 invalid_format reply quoting the raw value.
std::variant<protocol::SnapshotFormat, JsonReply> snapshot_format_of(const std::optional<std::string>& raw);
JsonReply snapshot_reply(Forwarded<runtime::WorkerReply> outcome);
boost::asio::awaitable<JsonReply> get_agent_snapshot(RequestSender tx, std::string name,
                                                     std::optional<std::string> format);

}  // namespace atb::listen_api::routes
