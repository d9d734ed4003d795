#include "broker/listen_api/routes/agent_result_route.hpp"

#include <initializer_list>

#include "broker/listen_api/routes/interim_api.hpp"
#include "common/unicode.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api::routes {

namespace {

using Json = nlohmann::json;

bool usable_header_bytes(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 0x21 && c <= 0x7e) || c == ' ' || c == '\t')) return false;
  return true;
}

const std::string* first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (unicode::equals_ignore_ascii_case(key, name)) return &value;
  return nullptr;
}

const Json* first_present(const Json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object()) return nullptr;
  for (const char* key : keys) {
    auto it = body.find(key);
    if (it != body.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> result_token(const HeaderList& headers) {
  if (const auto* own = first_header(headers, "x-agent-result-token"); own && usable_header_bytes(*own)) {
    std::string_view token = unicode::trim(*own);
    if (!token.empty()) return std::string(token);
  }
  if (const auto* auth = first_header(headers, "authorization"); auth && usable_header_bytes(*auth))
    return bearer_token(*auth);
  return std::nullopt;
}

std::variant<runtime::api_request::AgentResult, JsonReply> agent_result_from_body(std::string token,
                                                                                  const Json& body) {
  const Json* data = first_present(body, {"data", "result"});
  if (!data) return JsonReply{400, failure_body("Missing required field: data")};
  runtime::api_request::AgentResult r;
  r.result_token = std::move(token);
  r.data = *data;
  if (const Json* name = first_present(body, {"name", "agent"}); name && name->is_string())
    r.name = name->get<std::string>();
  const Json* final_flag = first_present(body, {"final", "final_result"});
  r.final = final_flag && final_flag->is_boolean() ? final_flag->get<bool>() : true;
  if (const Json* metadata = first_present(body, {"metadata"})) r.metadata = *metadata;
  return r;
}

JsonReply agent_result_reply(Forwarded<runtime::AgentResultReply> outcome) {
  if (auto* failed = std::get_if<HandOver>(&outcome)) {
    return JsonReply{500, failure_body(*failed == HandOver::ChannelClosed ? "internal channel closed"
                                                                          : "internal reply dropped")};
  }
  auto& reply = std::get<runtime::AgentResultReply>(outcome);
  if (auto* value = std::get_if<Json>(&reply)) return JsonReply{200, std::move(*value)};
  return JsonReply{401, failure_body("invalid_result_token")};
}

boost::asio::awaitable<JsonReply> submit_agent_result(RequestSender tx, HeaderList headers, Json body) {
  auto token = result_token(headers);
  if (!token) co_return JsonReply{401, failure_body("missing_result_token")};
  auto read = agent_result_from_body(std::move(*token), body);
  if (auto* refused = std::get_if<JsonReply>(&read)) co_return std::move(*refused);
  auto request = std::move(std::get<runtime::api_request::AgentResult>(read));
  auto make = [&](net::OneShotSender<runtime::AgentResultReply> reply) {
    request.reply = std::move(reply);
    return runtime::ListenApiRequest(std::move(request));
  };
  auto forwarding = forward<runtime::AgentResultReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return agent_result_reply(std::move(outcome));
}

}  // namespace atb::listen_api::routes
