#pragma once
// POST /api/send: a message to an agent, a channel or through the service.
// The body is free-form JSON with several accepted names per field; the
// route is the only one whose wait for the loop is limited (30 s). The loop
// is told that limit as the send's `answer_by` and answers within it with
// the real outcome; the route itself waits a grace longer, so an answer of
// the loop is never overtaken by the route's own 504.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/router.hpp"

namespace atb::listen_api::routes {

inline constexpr std::chrono::milliseconds kSendReplyLimit{30000};
// How much longer than the loop's limit the route waits for its answer.
inline constexpr std::chrono::milliseconds kSendReplyGrace{5000};

// The loop's limit for a send's answer: AGENT_TRELLAN_HTTP_API_SEND_REPLY_LIMIT_MS
// (at least 1000), else kSendReplyLimit.
std::chrono::milliseconds send_reply_limit();

struct SendFields {
  std::string to;                   // trimmed; empty when absent or not a string
  std::string message;              // trimmed; from message, text, body or content
  std::optional<std::string> from;  // as sent
  std::optional<std::string> thread_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_alias;
  std::string mode = "wait";  // "wait" or "steer"
  bool operator==(const SendFields&) const = default;
};

// The fields, or the 400 answer for an injection mode that is neither wait nor steer.
Extracted<SendFields> read_send_fields(const nlohmann::json& body);

// Status and client-facing message for an error text from the loop.
struct SendErrorChoice {
  unsigned status = 502;
  std::string message;
  bool operator==(const SendErrorChoice&) const = default;
};
SendErrorChoice choose_send_error(const std::string& text);

boost::asio::awaitable<HttpResponse> send_request_from_json(net::Sender<runtime::ListenApiRequest> request_tx,
                                                            nlohmann::json body,
                                                            std::chrono::milliseconds reply_limit);

// The route's handler with its wait for the loop's answer.
RouteHandler send_message_handler(std::chrono::milliseconds reply_limit = kSendReplyLimit);

}  // namespace atb::listen_api::routes
