/*
 * Converts raw JSON stream events into typed values along two separate routes. `map_ws_event`
 * leaves recognition to the stream library's normalizer, then adds the workspace tags and a
 * numeric priority. For actions, `parse_action_invocation` extracts the name and ids, and
 * `parse_action_params` reads the input, which the caller hands over separately. Whatever doesn't
 * fit gives an absent optional, without a cause.
 */
#include "broker/service/event_mapping.hpp"

#include "common/log.hpp"
#include "json/json.hpp"

namespace atb::service {

using nlohmann::json;

namespace {

std::uint8_t priority_of(vossmere::PriorityClass c) {
  switch (c) {
    case vossmere::PriorityClass::Direct:
      return 2;
    case vossmere::PriorityClass::Conversation:
      return 3;
    case vossmere::PriorityClass::Notice:
      return 4;
  }
  // Reached only for a value outside the three enumerators, which is then ranked like a
  // conversation.
  return 3;
}

// The order of the tests matters: on a const object, `[]` with a missing key is undefined, so
// `contains` has to come first.
bool is_string_member(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string();
}

// With base "spawn", "spawn" and "spawn-x" match but "spawner" doesn't. The size test keeps the
// index of the '-' inside the name.
bool kind_matches(std::string_view name, std::string_view base) {
  return name == base || (name.size() > base.size() && name.starts_with(base) && name[base.size()] == '-');
}

}  // namespace

std::optional<InboundTrellanEvent> map_ws_event(const json& event, const std::string& workspace_id,
                                                const std::optional<std::string>& workspace_alias) {
  auto normalized = vossmere::normalize_inbound_event(event);
  if (!normalized) return std::nullopt;
  auto& n = *normalized;
  // Logged before the moves below, which leave the normalized strings unspecified.
  log::debug("trellan_broker::vossmere::bridge", "mapped WS event",
             {log::field("target", "broker::bridge"), log::field("event_id", n.id),
              log::field("kind", vossmere::inbound_event_kind_name(n.kind)), log::field("from", n.from),
              log::field("to", n.target)});
  InboundTrellanEvent out;
  out.event_id = std::move(n.id);
  out.workspace_id = workspace_id;
  out.from = std::move(n.from);
  out.target = std::move(n.target);
  out.text = std::move(n.text);
  out.workspace_alias = workspace_alias;
  out.agent_id = std::move(n.agent_id);
  out.thread_id = std::move(n.thread_id);
  out.sender_kind = n.sender_kind;
  out.priority = priority_of(n.priority_class);
  out.kind = n.kind;
  return out;
}

std::optional<ActionInvokedEvent> parse_action_invocation(const json& event) {
  if (!event.is_object()) return std::nullopt;
  auto type_is = [](const json& o) { return is_string_member(o, "type") && o["type"] == "action.invoked"; };
  const json* source = nullptr;
  // The flat form wins when the event itself has both the type and an action name. Otherwise the
  // fields come from `payload`, and the type may stand at either level:
  // {"type":"action.invoked","payload":{"action_name":"spawn"}} selects the payload.
  if (type_is(event) && event.contains("action_name")) {
    source = &event;
  } else {
    if (!event.contains("payload")) return std::nullopt;
    const json& payload = event["payload"];
    if ((type_is(event) || type_is(payload)) && payload.is_object() && payload.contains("action_name"))
      source = &payload;
    else
      return std::nullopt;
  }
  // Name and invocation id must both be strings, so a numeric id rejects the event. The caller
  // name may be missing and then stays empty.
  if (!is_string_member(*source, "action_name") || !is_string_member(*source, "invocation_id"))
    return std::nullopt;
  ActionInvokedEvent out;
  out.action_name = (*source)["action_name"].get<std::string>();
  out.invocation_id = (*source)["invocation_id"].get<std::string>();
  if (is_string_member(*source, "caller_name")) out.caller_name = (*source)["caller_name"].get<std::string>();
  if (is_string_member(*source, "handler_agent_id"))
    out.handler_agent_id = (*source)["handler_agent_id"].get<std::string>();
  return out;
}

std::optional<ActionParams> parse_action_params(const std::string& action_name,
                                                const std::optional<json>& input) {
  if (!input) return std::nullopt;
  if (kind_matches(action_name, "spawn")) {
    auto read = atb::json::record_from_json_value<types::SpawnParams>(*input);
    if (!read.ok()) return std::nullopt;
    return ActionParams(std::move(read).value());
  }
  if (kind_matches(action_name, "release")) {
    auto read = atb::json::record_from_json_value<types::ReleaseParams>(*input);
    if (!read.ok()) return std::nullopt;
    return ActionParams(std::move(read).value());
  }
  return std::nullopt;
}

}  // namespace atb::service
