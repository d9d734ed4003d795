#pragma once
// The request lines a parent process (swarm) writes to a broker it started,
// read into the local API's request kinds, and the answer lines that go back.
// Requests: "hello", "spawn_agent", "release_agent", "shutdown". Answers carry
// the request's id: "hello_ack", "ok" {result}, or "error" {code, message}.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "broker/protocol/envelope.hpp"
#include "broker/loop_messages/listen_api_request.hpp"

namespace atb::runtime {

// True when `line` decodes as a frame of type "hello" whose request id is a text.
bool is_parent_greeting(std::string_view line);

// One request line: either a request for the loop with the receiver of its
// reply, or the answer it gets at once.
struct ParentCall {
  std::optional<ListenApiRequest> request;
  net::OneShotReceiver<ApiReply> reply;
  std::optional<protocol::ProtocolEnvelope> answer;
};
ParentCall read_parent_request(const protocol::ProtocolEnvelope& frame);

protocol::ProtocolEnvelope parent_ok(std::optional<std::string> id, nlohmann::json result);
protocol::ProtocolEnvelope parent_error(std::optional<std::string> id, std::string code, std::string message);
// The loop's reply as an answer: a value is "ok"; an error text is "error"
// with the text split at its first ": " (code "error" when it has none).
// No reply at all (the request was dropped) is an "internal_error".
protocol::ProtocolEnvelope parent_answer(std::optional<std::string> id, std::optional<ApiReply> reply);

// The Spawn fields of a "spawn_agent" payload: the members of `agent` are
// lifted to the top and `initial_task` is the task; then the keys are read as
// the spawn route reads its body. An empty name is refused with its text.
std::variant<api_request::Spawn, std::string> spawn_from_parent_payload(const nlohmann::json& payload);
api_request::Release release_from_parent_payload(const nlohmann::json& payload);

}  // namespace atb::runtime
