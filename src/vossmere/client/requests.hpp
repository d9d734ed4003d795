/*
 * Pairs each plain request struct with a json_record overload that lists its keys, so that one
 * template, request_body_text, can turn it into compact JSON. A caller fills in the struct,
 * converts it to text and passes that text to the request loop as the body. PostMessageRequest is
 * the exception: it has no json_record and goes through post_message_body_text. Nothing here
 * checks values, so an empty required string is written as it is.
 */
#pragma once
// The request bodies the client writes, each one JSON object with its keys in
// declaration order; absent optional keys are left out, not written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "vossmere/client/error.hpp"
#include "vossmere/wire/wire_records.hpp"

namespace vossmere {

struct CreateWorkspaceRequest {
  std::string name;
};

struct RegisterAgentRequest {
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> persona;
  std::optional<JsonObject> metadata;
};

// Stands for a body that must be present but carries no keys.
struct EmptyRequest {};

struct SpawnAgentRequest {
  std::string name;
  std::string cli;
  std::string task;
  std::optional<std::string> channel;
  std::optional<std::string> persona;
  // A JsonValue, where the other metadata members here take a JsonObject, so the value need not be
  // an object.
  std::optional<JsonValue> metadata;
};

struct ReleaseAgentRequest {
  std::string name;
  std::optional<std::string> reason;
  // Has three states: absent leaves the key out, while true and false are both written, so an
  // explicit false still reaches the service.
  std::optional<bool> delete_agent;
};

struct CreateChannelRequest {
  std::string name;
  std::optional<std::string> topic;
  std::optional<JsonObject> metadata;
};

// A new member here also needs a step in post_message_body_text, because no field list covers this
// struct.
struct PostMessageRequest {
  std::string text;
  std::optional<std::vector<MessageBlock>> blocks;
  std::optional<std::vector<std::string>> attachments;
  std::optional<JsonObject> data;
  std::optional<MessageInjectionMode> mode;
};

struct SendDmRequest {
  std::string to;
  std::string text;
  std::optional<std::vector<std::string>> attachments;
  std::optional<MessageInjectionMode> mode;
};

struct CreateActionRequest {
  std::string name;
  std::string description;
  std::string handler_agent;
  std::optional<JsonObject> input_schema;
  std::optional<JsonObject> output_schema;
  // An absent list and an empty one differ on the wire: the first drops the key, the second is
  // written as an empty array.
  std::optional<std::vector<std::string>> available_to;
};

// All three members are optional and nothing requires output or error to be set, nor keeps them
// from being set together; with none set the body is {}.
struct CompleteInvocationRequest {
  std::optional<JsonObject> output;
  std::optional<std::string> error;
  std::optional<std::uint64_t> duration_ms;
};

struct WorkspaceStreamSetting {
  bool enabled = false;
};

// The unnamed pointer parameter only selects the overload by type; its value is not used. The
// other json_record functions work the same way, and a member missing from its list would not be
// written.
constexpr auto json_record(const CreateWorkspaceRequest*) {
  using atb::json::field;
  return atb::json::record<CreateWorkspaceRequest>("CreateWorkspaceRequest",
                                                   field("name", &CreateWorkspaceRequest::name));
}

constexpr auto json_record(const RegisterAgentRequest*) {
  using atb::json::field;
  using R = RegisterAgentRequest;
  // The order of the field calls is the order of the keys in the text. With only a name of "a"
  // set, the body is {"name":"a"}.
  return atb::json::record<R>(
      "RegisterAgentRequest", field("name", &R::name), field("type", &R::type).omit_if_absent(),
      field("persona", &R::persona).omit_if_absent(), field("metadata", &R::metadata).omit_if_absent());
}

// A record without fields, which gives the text {}.
constexpr auto json_record(const EmptyRequest*) {
  return atb::json::record<EmptyRequest>("EmptyRequest");
}

constexpr auto json_record(const SpawnAgentRequest*) {
  using atb::json::field;
  using R = SpawnAgentRequest;
  // The first three keys lack omit_if_absent because their members are plain strings, so they are
  // written even when empty.
  return atb::json::record<R>("SpawnAgentRequest", field("name", &R::name), field("cli", &R::cli),
                              field("task", &R::task), field("channel", &R::channel).omit_if_absent(),
                              field("persona", &R::persona).omit_if_absent(),
                              field("metadata", &R::metadata).omit_if_absent());
}

constexpr auto json_record(const ReleaseAgentRequest*) {
  using atb::json::field;
  using R = ReleaseAgentRequest;
  return atb::json::record<R>("ReleaseAgentRequest", field("name", &R::name),
                              field("reason", &R::reason).omit_if_absent(),
                              field("delete_agent", &R::delete_agent).omit_if_absent());
}

constexpr auto json_record(const CreateChannelRequest*) {
  using atb::json::field;
  using R = CreateChannelRequest;
  return atb::json::record<R>("CreateChannelRequest", field("name", &R::name),
                              field("topic", &R::topic).omit_if_absent(),
                              field("metadata", &R::metadata).omit_if_absent());
}

constexpr auto json_record(const SendDmRequest*) {
  using atb::json::field;
  using R = SendDmRequest;
  return atb::json::record<R>("SendDmRequest", field("to", &R::to), field("text", &R::text),
                              field("attachments", &R::attachments).omit_if_absent(),
                              field("mode", &R::mode).omit_if_absent());
}

constexpr auto json_record(const CreateActionRequest*) {
  using atb::json::field;
  using R = CreateActionRequest;
  return atb::json::record<R>(
      "CreateActionRequest", field("name", &R::name), field("description", &R::description),
      field("handler_agent", &R::handler_agent), field("input_schema", &R::input_schema).omit_if_absent(),
      field("output_schema", &R::output_schema).omit_if_absent(),
      field("available_to", &R::available_to).omit_if_absent());
}

constexpr auto json_record(const CompleteInvocationRequest*) {
  using atb::json::field;
  using R = CompleteInvocationRequest;
  return atb::json::record<R>("CompleteInvocationRequest", field("output", &R::output).omit_if_absent(),
                              field("error", &R::error).omit_if_absent(),
                              field("duration_ms", &R::duration_ms).omit_if_absent());
}

// The flag is not optional, so false is sent as {"enabled":false} and not left out.
constexpr auto json_record(const WorkspaceStreamSetting*) {
  using atb::json::field;
  return atb::json::record<WorkspaceStreamSetting>("WorkspaceStreamSetting",
                                                   field("enabled", &WorkspaceStreamSetting::enabled));
}

// Needs a json_record overload for T, which is why a new request type must come with one.
template <class T>
std::string request_body_text(const T& request) {
  return atb::json::to_json_text_compact(request);
}

// Blocks are written by their own writer ("type" first); fails with Json when
// a block cannot be written.
VossResult<std::string> post_message_body_text(const PostMessageRequest& request);

}  // namespace vossmere
