#include "broker/listen_api/routes/send_route.hpp"

#include <initializer_list>
#include <string_view>

#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api::routes {

namespace {

constexpr std::string_view kTarget = "trellan_broker::listen_api";
constexpr const char* kHttpApiField = "trellan_broker::http_api";

// The value of the first of `names` that the object holds, whatever it is.
const nlohmann::json* first_present(const nlohmann::json& body, std::initializer_list<const char*> names) {
  if (!body.is_object()) return nullptr;
  for (const char* name : names) {
    auto it = body.find(name);
    if (it != body.end()) return &*it;
  }
  return nullptr;
}

std::string trimmed_text(const nlohmann::json* value) {
  if (!value || !value->is_string()) return {};
  return std::string(unicode::trim(value->get_ref<const std::string&>()));
}

std::optional<std::string> trimmed_optional(const nlohmann::json* value) {
  std::string text = trimmed_text(value);
  if (text.empty()) return std::nullopt;
  return text;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

}  // namespace

std::variant<SendFields, JsonReply> read_send_fields(const nlohmann::json& body) {
  SendFields f;
  f.to = trimmed_text(first_present(body, {"to"}));
  f.message = trimmed_text(first_present(body, {"message", "text", "body", "content"}));
  if (const auto* from = first_present(body, {"from"}); from && from->is_string())
    f.from = from->get<std::string>();
  f.thread_id = trimmed_optional(first_present(body, {"thread", "thread_id", "threadId"}));
  f.workspace_id = trimmed_optional(first_present(body, {"workspaceId", "workspace_id"}));
  f.workspace_alias = trimmed_optional(first_present(body, {"workspaceAlias", "workspace_alias"}));
  std::string mode =
      unicode::to_ascii_lower(trimmed_text(first_present(body, {"mode", "injectionMode", "injection_mode"})));
  if (mode.empty() || mode == "wait" || mode == "steer") {
    if (!mode.empty()) f.mode = mode;
    return f;
  }
  return JsonReply{400, failure_body("invalid mode '" + mode + "'. expected 'wait' or 'steer'")};
}

SendErrorChoice choose_send_error(const std::string& text) {
  std::string_view t = text;
  if (t.size() >= 20 && (t.starts_with("ambiguous_workspace:") || t.starts_with("workspace_not_found:")))
    return SendErrorChoice{400, std::string(t.substr(20))};
  if (t.find("Agent \"") != std::string_view::npos && t.find("not found") != std::string_view::npos)
    return SendErrorChoice{404, text};
  return SendErrorChoice{502, text};
}

boost::asio::awaitable<JsonReply> send_request_from_json(RequestSender tx, nlohmann::json body,
                                                         std::chrono::milliseconds reply_limit) {
  const std::string request_id = platform::random_uuid();
  auto read = read_send_fields(body);
  if (auto* refused = std::get_if<JsonReply>(&read)) co_return std::move(*refused);
  SendFields fields = std::move(std::get<SendFields>(read));

  log::info(
      kTarget, "received HTTP API send request",
      {log::field("target", kHttpApiField), log::field("request_id", request_id), log::field("to", fields.to),
       log::field("from", fields.from.value_or("")), log::field("thread_id", fields.thread_id.value_or("")),
       log::field("workspace_id", fields.workspace_id.value_or("")),
       log::field("workspace_alias", fields.workspace_alias.value_or(""))});
  if (fields.to.empty() || fields.message.empty()) {
    log::warn(kTarget, "HTTP API send request rejected: missing required fields",
              {log::field("target", kHttpApiField), log::field("request_id", request_id)});
    co_return JsonReply{400, failure_body("Missing required fields: to, message")};
  }

  const std::string to = fields.to;
  auto make = [&fields](runtime::ApiReplySender reply) {
    runtime::api_request::Send r;
    r.to = fields.to;
    r.text = std::move(fields.message);
    r.from = std::move(fields.from);
    r.thread_id = std::move(fields.thread_id);
    r.workspace_id = std::move(fields.workspace_id);
    r.workspace_alias = std::move(fields.workspace_alias);
    r.mode = fields.mode;
    r.reply = std::move(reply);
    return runtime::ListenApiRequest(std::move(r));
  };
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  auto forwarding = forward<runtime::ApiReply>(std::move(tx), make, reply_limit, &accepted);
  auto outcome = co_await std::move(forwarding);

  if (auto* failed = std::get_if<HandOver>(&outcome)) {
    switch (*failed) {
      case HandOver::ChannelClosed:
        log::warn(kTarget, "HTTP API send request dropped before broker consumed it",
                  {log::field("target", kHttpApiField), log::field("request_id", request_id)});
        co_return JsonReply{500, failure_body("internal channel closed")};
      case HandOver::ReplyDropped:
        log::warn(kTarget, "HTTP API send request reply channel closed",
                  {log::field("target", kHttpApiField), log::field("request_id", request_id),
                   log::field("to", to)});
        co_return JsonReply{500, failure_body("internal reply dropped")};
      case HandOver::TimedOut:
        log::warn(kTarget, "HTTP API send request timed out waiting for broker",
                  {log::field("target", kHttpApiField), log::field("request_id", request_id),
                   log::field("to", to), log::field("duration_ms", elapsed_ms(accepted))});
        co_return JsonReply{504, failure_body("broker request timed out")};
    }
  }
  auto& reply = std::get<runtime::ApiReply>(outcome);
  if (auto* value = std::get_if<nlohmann::json>(&reply)) {
    log::info(kTarget, "HTTP API send request completed successfully",
              {log::field("target", kHttpApiField), log::field("request_id", request_id),
               log::field("to", to), log::field("duration_ms", elapsed_ms(accepted))});
    co_return JsonReply{200, std::move(*value)};
  }
  const std::string& text = std::get<runtime::ApiErrorText>(reply).message;
  SendErrorChoice choice = choose_send_error(text);
  log::warn(kTarget, "HTTP API send request completed with broker error",
            {log::field("target", kHttpApiField), log::field("request_id", request_id), log::field("to", to),
             log::field("status", choice.status), log::field("error", text),
             log::field("duration_ms", elapsed_ms(accepted))});
  co_return JsonReply{choice.status, failure_body(std::move(choice.message), "to", to)};
}

}  // namespace atb::listen_api::routes
