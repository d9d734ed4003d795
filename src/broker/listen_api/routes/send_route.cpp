// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/listen_api/routes/send_route.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string_view>

#include "broker/listen_api/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::listen_api::routes {

namespace {

using Json = nlohmann::json;

// This is the target given to the logger itself, while kHttpApiField travels in each record as a
// field named "target".
constexpr std::string_view kTarget = "trellan_broker::listen_api";
constexpr const char* kHttpApiField = "trellan_broker::http_api";

// The value of the first of `names` that the object holds, whatever it is.
const Json* first_present(const Json& body, std::initializer_list<const char*> names) {
  if (!body.is_object()) return nullptr;
  // The order of the names is their precedence, and presence alone decides. {"message": null,
  // "text": "hi"} yields the null, so read_send_fields ends up with an empty message and the send
  // is refused.
  for (const char* name : names) {
    auto it = body.find(name);
    if (it != body.end()) return &*it;
  }
  return nullptr;
}

std::string trimmed_text(const Json* value) {
  // A missing value and one of another type both read as empty text, so a number in "to" is
  // reported later as a missing field, not as a type error.
  if (!value || !value->is_string()) return {};
  return std::string(unicode::trim(value->get_ref<const std::string&>()));
}

// Text that is blank after trimming counts as absent, so "thread": "  " sets no thread.
std::optional<std::string> trimmed_optional(const Json* value) {
  std::string text = trimmed_text(value);
  if (text.empty()) return std::nullopt;
  return text;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

}  // namespace

// The limit falls back to the default when the variable is unset or is not a whole decimal number,
// and is clamped when it is one: "500" gives 1000 ms, "5s" gives the default.
std::chrono::milliseconds send_reply_limit() {
  auto raw = platform::env_var("AGENT_TRELLAN_HTTP_API_SEND_REPLY_LIMIT_MS");
  if (!raw) return kSendReplyLimit;
  std::string_view text = unicode::trim(*raw);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end position must be checked
  // too: for "5s" it reads 5 without an error but stops before the "s". A number too large for
  // long long reports an error and also gives the default.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return kSendReplyLimit;
  // Zero and negative numbers rise to one second; the upper bound is one day, 86400000 ms.
  return std::chrono::milliseconds(std::clamp(value, 1000LL, 24LL * 3600 * 1000));
}

Extracted<SendFields> read_send_fields(const Json& body) {
  SendFields f;
  f.to = trimmed_text(first_present(body, {"to"}));
  f.message = trimmed_text(first_present(body, {"message", "text", "body", "content"}));
  // Kept exactly as sent, blanks included, unlike the other text fields; a value that is not a
  // string leaves it unset.
  if (const auto* from = first_present(body, {"from"}); from && from->is_string())
    f.from = from->get<std::string>();
  f.thread_id = trimmed_optional(first_present(body, {"thread", "thread_id", "threadId"}));
  f.workspace_id = trimmed_optional(first_present(body, {"workspaceId", "workspace_id"}));
  f.workspace_alias = trimmed_optional(first_present(body, {"workspaceAlias", "workspace_alias"}));
  // Trimmed and lower-cased before the comparison, so " Steer " is accepted as "steer".
  std::string mode =
      unicode::to_ascii_lower(trimmed_text(first_present(body, {"mode", "injectionMode", "injection_mode"})));
  if (mode.empty() || mode == "wait" || mode == "steer") {
    // An empty mode, which also stands for an absent or non-string one, keeps the "wait" default
    // of SendFields.
    if (!mode.empty()) f.mode = mode;
    return f;
  }
  return json_response(400, failure_body("invalid mode '" + mode + "'. expected 'wait' or 'steer'"));
}

// Sorts an error text by its wording, so a change to these phrases on the loop's side changes the
// status that clients see.
SendErrorChoice choose_send_error(const std::string& text) {
  std::string_view t = text;
  // Both prefixes are 20 characters long, so one cut serves both: "workspace_not_found:dev"
  // becomes 400 with the message "dev".
  if (t.size() >= 20 && (t.starts_with("ambiguous_workspace:") || t.starts_with("workspace_not_found:")))
    return SendErrorChoice{400, std::string(t.substr(20))};
  // Both fragments must occur, and the text goes to the client whole.
  if (t.find("Agent \"") != std::string_view::npos && t.find("not found") != std::string_view::npos)
    return SendErrorChoice{404, text};
  return SendErrorChoice{502, text};
}

// The sender and the body are taken by value so that the coroutine frame owns them; references
// could dangle once the caller moves on during the wait.
boost::asio::awaitable<HttpResponse> send_request_from_json(net::Sender<runtime::ListenApiRequest> request_tx,
                                                            Json body,
                                                            std::chrono::milliseconds reply_limit) {
  // Ties together the log records of one send.
  const std::string request_id = platform::random_uuid();
  auto read = read_send_fields(body);
  body = Json();  // the fields hold what is needed while the send waits for its answer
  if (rejected(read)) co_return rejection(std::move(read));
  SendFields fields = extracted(std::move(read));

  log::info(
      kTarget, "received HTTP API send request",
      {log::field("target", kHttpApiField), log::field("request_id", request_id), log::field("to", fields.to),
       log::field("from", fields.from.value_or("")), log::field("thread_id", fields.thread_id.value_or("")),
       log::field("workspace_id", fields.workspace_id.value_or("")),
       log::field("workspace_alias", fields.workspace_alias.value_or(""))});
  // Checked after the first log record, so a refused request still leaves its fields in the log.
  if (fields.to.empty() || fields.message.empty()) {
    log::warn(kTarget, "HTTP API send request rejected: missing required fields",
              {log::field("target", kHttpApiField), log::field("request_id", request_id)});
    co_return json_response(400, failure_body("Missing required fields: to, message"));
  }

  // The log records and the error body after the wait use this copy.
  const std::string to = fields.to;
  runtime::api_request::Send send;
  send.to = fields.to;
  send.text = std::move(fields.message);
  send.from = std::move(fields.from);
  send.thread_id = std::move(fields.thread_id);
  send.workspace_id = std::move(fields.workspace_id);
  send.workspace_alias = std::move(fields.workspace_alias);
  send.mode = fields.mode;
  // Taken before the hand-over; the wait for room is normally nil.
  const auto accepted = std::chrono::steady_clock::now();
  // With the default limit the loop is told to answer within 30 s, while this route gives up only
  // after 35 s.
  send.answer_by = accepted + reply_limit;
  // The loop answers by `answer_by`; the grace only guards against a loop
  // that answers nothing at all.
  std::optional<std::chrono::steady_clock::duration> limit = reply_limit + kSendReplyGrace;
  auto forwarding = forward_to_loop(request_tx, std::move(send), limit);
  LoopAnswer<runtime::ApiReply> answer = co_await std::move(forwarding);

  // Every case but none leaves the coroutine, so the code after the switch may rely on
  // answer.reply being set.
  switch (answer.failure) {
    case LoopFailure::none:
      break;
    case LoopFailure::closed:
      log::warn(kTarget, "HTTP API send request dropped before broker consumed it",
                {log::field("target", kHttpApiField), log::field("request_id", request_id)});
      co_return json_response(500, failure_body("internal channel closed"));
    case LoopFailure::dropped:
      log::warn(
          kTarget, "HTTP API send request reply channel closed",
          {log::field("target", kHttpApiField), log::field("request_id", request_id), log::field("to", to)});
      co_return json_response(500, failure_body("internal reply dropped"));
    // Only this failure gets a 504: the broker may still carry out the send, since running out of
    // time here says nothing about its outcome.
    case LoopFailure::timed_out:
      log::warn(kTarget, "HTTP API send request timed out waiting for broker",
                {log::field("target", kHttpApiField), log::field("request_id", request_id),
                 log::field("to", to), log::field("duration_ms", elapsed_ms(accepted))});
      co_return json_response(504, failure_body("broker request timed out"));
  }
  if (auto* value = std::get_if<Json>(&*answer.reply)) {
    log::info(kTarget, "HTTP API send request completed successfully",
              {log::field("target", kHttpApiField), log::field("request_id", request_id),
               log::field("to", to), log::field("duration_ms", elapsed_ms(accepted))});
    co_return json_response(200, *value);
  }
  // A reference into answer, which lives in the coroutine frame until the end. The log gets this
  // full text, while the client gets the message chosen from it.
  const std::string& text = std::get<runtime::ApiErrorText>(*answer.reply).message;
  SendErrorChoice choice = choose_send_error(text);
  log::warn(kTarget, "HTTP API send request completed with broker error",
            {log::field("target", kHttpApiField), log::field("request_id", request_id), log::field("to", to),
             log::field("status", choice.status), log::field("error", text),
             log::field("duration_ms", elapsed_ms(accepted))});
  co_return json_response(choice.status, failure_body(std::move(choice.message), "to", to));
}

RouteHandler send_message_handler(std::chrono::milliseconds reply_limit) {
  // The coroutine reads reply_limit through the closure, not from its own frame, so the handler
  // must outlive the call at least until the limit has been passed on.
  return [reply_limit](const ApiState& state, HttpRequest request) -> boost::asio::awaitable<RouteOutcome> {
    auto body = json_value_body(request);
    // Swapping with an empty temporary releases the buffer, which clear() would not promise. It
    // must follow the parse, which reads the body.
    std::string().swap(request.body);  // parsed: not kept while the send waits
    if (rejected(body)) co_return rejection(std::move(body));
    auto sending = send_request_from_json(state.request_tx, extracted(std::move(body)), reply_limit);
    HttpResponse response = co_await std::move(sending);
    co_return response;
  };
}

}  // namespace atb::listen_api::routes
