/*
 * Translates protocol frames from a parent process into local API requests, and API replies back
 * into frames. Reading a frame yields either an immediate answer or a request paired with the
 * receiving end of its reply. Once that reply arrives, or is dropped, it is turned into an "ok" or
 * "error" frame carrying the request id.
 */
#include "broker/runtime/child_requests.hpp"

#include "broker/listen_api/routes/spawn_route.hpp"

#include <initializer_list>

namespace atb::runtime {

namespace {

using nlohmann::json;

constexpr std::string_view kUnknownType = "unknown_type";

// The first of `keys` present in `body`; a later key counts only when every
// earlier one is absent.
const json* first_key(const json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object()) return nullptr;
  for (const char* k : keys) {
    // Presence decides, not type or value: a key holding null still hides the later ones.
    auto it = body.find(k);
    if (it != body.end()) return &*it;
  }
  return nullptr;
}

// A first present key that is not a string gives no value, even if a later key holds one.
std::optional<std::string> text(const json& body, std::initializer_list<const char*> keys) {
  const json* v = first_key(body, keys);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Lifts the fields of a nested "agent" object to the top level, where they replace fields of the
// same name. So {"name": "a", "agent": {"name": "b", "initial_task": "t"}} becomes {"name": "b",
// "task": "t"}. A payload that is not an object is treated as an empty one.
json flatten_spawn_payload(const json& payload) {
  json body = payload.is_object() ? payload : json::object();
  json agent = body.contains("agent") ? body["agent"] : json();
  body.erase("agent");
  if (agent.is_object())
    for (auto it = agent.begin(); it != agent.end(); ++it) body[it.key()] = it.value();
  // Done after the merge so that it also catches an `initial_task` from inside "agent"; it
  // replaces any `task` already there.
  if (body.contains("initial_task")) {
    body["task"] = body["initial_task"];
    body.erase("initial_task");
  }
  return body;
}

}  // namespace

// A "hello" without a request id does not count, nor does a line that fails to decode.
bool is_parent_greeting(std::string_view line) {
  auto decoded = protocol::decode_frame(line);
  return decoded.ok() && decoded->type == "hello" && decoded->request_id.has_value();
}

protocol::ProtocolEnvelope parent_ok(std::optional<std::string> id, json result) {
  return protocol::ProtocolEnvelope{protocol::kProtocolVersion, "ok", std::move(id),
                                    json{{"result", std::move(result)}}};
}

protocol::ProtocolEnvelope parent_error(std::optional<std::string> id, std::string code,
                                        std::string message) {
  return protocol::ProtocolEnvelope{protocol::kProtocolVersion, "error", std::move(id),
                                    json{{"code", std::move(code)}, {"message", std::move(message)}}};
}

protocol::ProtocolEnvelope parent_answer(std::optional<std::string> id, std::optional<ApiReply> reply) {
  // An empty reply means no answer was delivered; the parent still gets an error frame for its id.
  if (!reply) return parent_error(std::move(id), "internal_error", "internal reply dropped");
  if (auto* value = std::get_if<json>(&*reply)) return parent_ok(std::move(id), std::move(*value));
  const std::string& message = std::get<ApiErrorText>(*reply).message;
  // Splits at the first ": " only: "agent_not_found: no worker named 'x'" gives the code
  // agent_not_found and the rest as message. Text without that separator is sent whole under the
  // code "error".
  auto colon = message.find(": ");
  if (colon == std::string::npos) return parent_error(std::move(id), "error", message);
  return parent_error(std::move(id), message.substr(0, colon), message.substr(colon + 2));
}

std::variant<api_request::Spawn, std::string> spawn_from_parent_payload(const json& payload) {
  return listen_api::routes::read_spawn_body(flatten_spawn_payload(payload));
}

api_request::Release release_from_parent_payload(const json& payload) {
  api_request::Release r;
  // A missing or non-string name becomes an empty string here instead of a refusal.
  r.name = text(payload, {"name"}).value_or("");
  r.reason = text(payload, {"reason"});
  return r;
}

ParentCall read_parent_request(const protocol::ProtocolEnvelope& frame) {
  ParentCall call;
  // The sender travels inside the request and the receiver stays with the call, so whoever carries
  // out the request can answer it later.
  auto [tx, rx] = net::make_oneshot<ApiReply>();
  const auto& id = frame.request_id;
  if (frame.type == "hello") {
    call.answer = protocol::ProtocolEnvelope{protocol::kProtocolVersion, "hello_ack", id, json::object()};
  } else if (frame.type == "spawn_agent") {
    auto read = spawn_from_parent_payload(frame.payload);
    // A body that cannot be read is answered at once and produces no request.
    if (auto* refused = std::get_if<std::string>(&read)) {
      call.answer = parent_error(id, "invalid_request", *refused);
    } else {
      auto& spawn = std::get<api_request::Spawn>(read);
      spawn.reply = std::move(tx);
      call.request = ListenApiRequest(std::move(spawn));
    }
  } else if (frame.type == "release_agent") {
    auto release = release_from_parent_payload(frame.payload);
    release.reply = std::move(tx);
    call.request = ListenApiRequest(std::move(release));
  } else if (frame.type == "shutdown") {
    call.request = ListenApiRequest(api_request::Shutdown{std::move(tx)});
  } else {
    call.answer = parent_error(id, std::string(kUnknownType), "unknown request type '" + frame.type + "'");
  }
  // Set only alongside a request; for an immediate answer both ends of the channel are simply
  // discarded on return.
  if (call.request) call.reply = std::move(rx);
  return call;
}

}  // namespace atb::runtime
