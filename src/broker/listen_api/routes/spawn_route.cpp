// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/listen_api/routes/spawn_route.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "broker/listen_api/forward.hpp"
#include "broker/listen_api/request_helpers.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "broker/types/agent_spec.hpp"
#include "common/control_chars.hpp"

namespace atb::listen_api::routes {

namespace {

using Json = nlohmann::json;

// The value of the first of `keys` present in the object, whatever its type.
const Json* first_present(const Json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object()) return nullptr;
  // The first key present wins even if its value has the wrong type: with {"transport": 5,
  // "runtime": "x"} the transport stays unset, because string_of rejects the 5 and runtime is not
  // tried.
  for (const char* key : keys) {
    auto it = body.find(key);
    if (it != body.end()) return &*it;
  }
  return nullptr;
}

// Nothing is trimmed here, and an empty string is a value, distinct from an absent key.
std::optional<std::string> string_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::vector<std::string> strings_of(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  // Elements that are not strings are skipped without an error: ["a", 1, "b"] gives a and b.
  for (const auto& element : *value)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

std::optional<std::uint64_t> u64_of(const Json* value) {
  // Built JSON holds small counts as signed numbers: any whole number from 0 up.
  if (!value || !value->is_number_integer()) return std::nullopt;
  // The sign is tested before the conversion, since a negative number would wrap to a huge count.
  // 5 passes, -1 does not, and 5.0 has already failed as a floating-point number.
  if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return std::nullopt;
  return value->get<std::uint64_t>();
}

// A JSON null under the key is kept as a value, so it differs from an absent key.
std::optional<Json> raw_of(const Json* value) {
  if (!value) return std::nullopt;
  return *value;
}

HttpResponse refusal(std::string error) {
  return json_response(400, failure_body(std::move(error)));
}

}  // namespace

std::variant<runtime::api_request::Spawn, std::string> read_spawn_body(const Json& body) {
  runtime::api_request::Spawn r;
  // Missing and non-string names become empty here and are refused further down, after the harness
  // checks.
  r.name = string_of(first_present(body, {"name"})).value_or("");
  // The default covers an absent or non-string cli only; an empty string stays empty.
  r.cli = string_of(first_present(body, {"cli"})).value_or("claude");
  r.model = string_of(first_present(body, {"model"}));
  r.transport = string_of(first_present(body, {"transport", "runtime"}));
  r.args = strings_of(first_present(body, {"args"}));
  r.task = string_of(first_present(body, {"task"}));
  r.channels = strings_of(first_present(body, {"channels"}));
  r.cwd = string_of(first_present(body, {"cwd"}));
  r.team = string_of(first_present(body, {"team"}));
  r.shadow_of = string_of(first_present(body, {"shadow_of", "shadowOf"}));
  r.shadow_mode = string_of(first_present(body, {"shadow_mode", "shadowMode"}));
  r.continue_from = string_of(first_present(body, {"continue_from", "continueFrom"}));
  r.idle_threshold_secs = u64_of(first_present(body, {"idle_threshold_secs", "idleThresholdSecs"}));
  const Json* skip = first_present(body, {"skip_trellan_prompt", "skipTrellanPrompt"});
  // Only a JSON true sets the flag; the string "true" or the number 1 leaves it off.
  r.skip_trellan_prompt = skip && skip->is_boolean() && skip->get<bool>();
  r.restart_policy = raw_of(first_present(body, {"restart_policy", "restartPolicy"}));

  // Presence is enough for the refusal, whatever the value, null included.
  if (first_present(body, {"harness_id", "harnessId"}))
    return std::string("harnessId is not supported by the broker API; send harnessConfig");
  HarnessConfigField harness = read_harness_config_field(body);
  if (auto* error = std::get_if<std::string>(&harness)) return std::move(*error);
  // The parsed configuration only decides whether there is one to pass on; the request carries the
  // raw JSON as the client sent it.
  if (std::holds_alternative<types::ResolvedHarnessConfig>(harness))
    r.harness_config =
        raw_of(first_present(body, {"harness_config", "harnessConfig", "harness_plan", "harnessPlan"}));
  r.agent_token = string_of(first_present(body, {"agent_token", "agentToken"}));
  r.agent_result_schema =
      raw_of(first_present(body, {"agent_result_schema", "agentResultSchema", "resultSchema"}));

  // The order of these checks decides which refusal a body with several faults gets: a bad harness
  // configuration is reported before a missing name, and a missing name before a bad model.
  if (r.name.empty()) return std::string("Missing required field: name");
  if (auto refusal = types::agent_name_refusal(r.name)) return std::move(*refusal);
  // The model is checked but not trimmed, unlike in checked_model, so surrounding blanks are
  // passed on.
  if (r.model && text::has_control_chars(*r.model))
    return std::string("Invalid model: control characters are not allowed");
  if (auto refusal = types::channel_list_refusal(r.channels)) return std::move(*refusal);
  return r;
}

Extracted<runtime::api_request::Spawn> spawn_request_from_body(const Json& body) {
  auto read = read_spawn_body(body);
  // The variant holds either the refusal text or the request, so once the text is ruled out the
  // get below cannot throw.
  if (auto* error = std::get_if<std::string>(&read)) return refusal(std::move(*error));
  return std::get<runtime::api_request::Spawn>(std::move(read));
}

boost::asio::awaitable<HttpResponse> spawn_request_from_json(
    net::Sender<runtime::ListenApiRequest> request_tx, Json body) {
  auto read = spawn_request_from_body(body);
  if (rejected(read)) co_return rejection(std::move(read));
  auto request = extracted(std::move(read));
  // Copied before the request is moved to the loop, because named_reply puts the name into an
  // error body after the wait.
  const std::string name = request.name;
  auto forwarding = forward_to_loop(request_tx, std::move(request));
  auto answer = co_await std::move(forwarding);
  co_return named_reply(name, std::move(answer));
}

boost::asio::awaitable<RouteOutcome> spawn_agent_handler(const ApiState& state, HttpRequest request) {
  auto body = json_value_body(request);
  if (rejected(body)) co_return rejection(std::move(body));
  // The callee takes the sender and the JSON by value, so the extracted temporary may end with
  // this statement, before the coroutine is awaited.
  auto spawning = spawn_request_from_json(state.request_tx, extracted(std::move(body)));
  HttpResponse response = co_await std::move(spawning);
  co_return response;
}

}  // namespace atb::listen_api::routes
