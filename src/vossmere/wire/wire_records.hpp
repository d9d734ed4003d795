/*
 * Binds JSON member names to struct fields through overloads of json_record and json_enum.
 * read_api_response takes bytes through the engine into an ApiResponse<T>, which
 * api_response_into_result then turns into data or a failure. Values with several JSON forms, or
 * that are reduced while being read, use the Codec specializations at the end instead. Those must
 * be declared before a reader is instantiated for a type that contains them. For four records the
 * field order here also fixes what the enums in field_ident.hpp mean.
 */
#pragma once
// Descriptions of the service's REST records for the record engine, and the
// readers of answer bodies built from them.

#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "vossmere/wire/action.hpp"
#include "vossmere/wire/agent.hpp"
#include "vossmere/wire/channel.hpp"
#include "vossmere/wire/dm.hpp"
#include "vossmere/wire/envelope.hpp"
#include "vossmere/wire/injection_mode.hpp"
#include "vossmere/wire/json_types.hpp"
#include "vossmere/wire/message.hpp"
#include "vossmere/wire/workspace.hpp"

namespace vossmere {

// These texts repeat those of injection_mode_text in dm_values.cpp, so a new mode must be added in
// both places. There is no other() fallback here, unlike InvocationStatus.
constexpr auto json_enum(const MessageInjectionMode*) {
  return atb::json::enumeration<MessageInjectionMode>(
      {{MessageInjectionMode::Wait, "wait"}, {MessageInjectionMode::Steer, "steer"}});
}

// Unknown has no text of its own. A new status needs an enumerator and a row here; until then it
// reads as Unknown, as "cancelled" would.
constexpr auto json_enum(const InvocationStatus*) {
  return atb::json::enumeration<InvocationStatus>({{InvocationStatus::Invoked, "invoked"},
                                                   {InvocationStatus::Completed, "completed"},
                                                   {InvocationStatus::Failed, "failed"}})
      .other(InvocationStatus::Unknown);
}

// The pointer parameter is unnamed and serves as a type tag that selects the overload; no object
// is needed to get a description.
constexpr auto json_record(const ApiErrorInfo*) {
  using atb::json::field;
  return atb::json::record<ApiErrorInfo>("ApiErrorInfo", field("code", &ApiErrorInfo::code),
                                         field("message", &ApiErrorInfo::message));
}

constexpr auto json_record(const Cursor*) {
  using atb::json::field;
  return atb::json::record<Cursor>("Cursor", field("next", &Cursor::next),
                                   field("has_more", &Cursor::has_more));
}

// One template covers the envelope of any payload, so T needs a description or codec of its own.
// The envelope's ok flag is plain data at this stage and does not make reading fail.
template <class T>
constexpr auto json_record(const ApiResponse<T>*) {
  using atb::json::field;
  using R = ApiResponse<T>;
  return atb::json::record<R>("ApiResponse", field("ok", &R::ok), field("data", &R::data),
                              field("error", &R::error), field("cursor", &R::cursor));
}

constexpr auto json_record(const AgentChannelMembership*) {
  using atb::json::field;
  using R = AgentChannelMembership;
  return atb::json::record<R>("AgentChannelMembership", field("id", &R::id), field("name", &R::name),
                              field("role", &R::role), field("joined_at", &R::joined_at));
}

// The optionals differ: created_at and last_seen carry the defaulted mark, persona does not. Keep
// that difference when editing, since the mark is set apart from the field's type. The channels go
// through the AgentChannelMembership description above.
constexpr auto json_record(const Agent*) {
  using atb::json::field;
  using R = Agent;
  return atb::json::record<R>(
      "Agent", field("id", &R::id), field("name", &R::name), field("type", &R::type),
      field("status", &R::status), field("persona", &R::persona), field("metadata", &R::metadata).defaulted(),
      field("created_at", &R::created_at).defaulted(), field("last_seen", &R::last_seen).defaulted(),
      field("channels", &R::channels).defaulted());
}

constexpr auto json_record(const CreateAgentResponse*) {
  using atb::json::field;
  using R = CreateAgentResponse;
  return atb::json::record<R>("CreateAgentResponse", field("id", &R::id), field("name", &R::name),
                              field("token", &R::token), field("status", &R::status),
                              field("created_at", &R::created_at));
}

constexpr auto json_record(const TokenRotateResponse*) {
  using atb::json::field;
  using R = TokenRotateResponse;
  return atb::json::record<R>("TokenRotateResponse", field("name", &R::name), field("token", &R::token));
}

// The order of these fields is the order of SpawnAgentResponseField: "channel" is at position 5 in
// both.
constexpr auto json_record(const SpawnAgentResponse*) {
  using atb::json::field;
  using R = SpawnAgentResponse;
  return atb::json::record<R>("SpawnAgentResponse", field("id", &R::id), field("name", &R::name),
                              field("token", &R::token), field("cli", &R::cli), field("task", &R::task),
                              field("channel", &R::channel), field("status", &R::status),
                              field("created_at", &R::created_at),
                              field("already_existed", &R::already_existed));
}

constexpr auto json_record(const ReleaseAgentResponse*) {
  using atb::json::field;
  using R = ReleaseAgentResponse;
  return atb::json::record<R>("ReleaseAgentResponse", field("name", &R::name),
                              field("released", &R::released), field("deleted", &R::deleted),
                              field("reason", &R::reason));
}

constexpr auto json_record(const CreateWorkspaceResponse*) {
  using atb::json::field;
  using R = CreateWorkspaceResponse;
  return atb::json::record<R>("CreateWorkspaceResponse", field("workspace_id", &R::workspace_id),
                              field("api_key", &R::api_key), field("created_at", &R::created_at));
}

constexpr auto json_record(const WorkspaceStreamConfig*) {
  using atb::json::field;
  using R = WorkspaceStreamConfig;
  // override is special to the language just in certain declarations, so it is a legal member name
  // here.
  return atb::json::record<R>("WorkspaceStreamConfig", field("enabled", &R::enabled),
                              field("default_enabled", &R::default_enabled), field("override", &R::override));
}

// The order must match ChannelField. "metadata" is at position 5 in both; a field inserted before
// it here alone would make the matcher return created_by for "metadata".
constexpr auto json_record(const Channel*) {
  using atb::json::field;
  using R = Channel;
  return atb::json::record<R>("Channel", field("id", &R::id), field("workspace_id", &R::workspace_id),
                              field("name", &R::name), field("channel_type", &R::channel_type),
                              field("topic", &R::topic), field("metadata", &R::metadata).defaulted(),
                              field("created_by", &R::created_by), field("created_at", &R::created_at),
                              field("is_archived", &R::is_archived).defaulted(),
                              field("member_count", &R::member_count));
}

// The order must match ActionDefinitionField, where is_active is 7. Append new fields at the end
// of both lists, with ignore kept last in the enum.
constexpr auto json_record(const ActionDefinition*) {
  using atb::json::field;
  using R = ActionDefinition;
  return atb::json::record<R>(
      "ActionDefinition", field("id", &R::id), field("name", &R::name), field("description", &R::description),
      field("handler_agent", &R::handler_agent), field("input_schema", &R::input_schema).defaulted(),
      field("output_schema", &R::output_schema).defaulted(),
      field("available_to", &R::available_to).defaulted(), field("is_active", &R::is_active),
      field("created_at", &R::created_at));
}

// status is without the defaulted mark although the struct starts at Unknown; the fallback for
// unfamiliar texts comes from the enum description, not from this record.
constexpr auto json_record(const ActionInvocation*) {
  using atb::json::field;
  using R = ActionInvocation;
  return atb::json::record<R>(
      "ActionInvocation", field("invocation_id", &R::invocation_id), field("action_name", &R::action_name),
      field("caller_id", &R::caller_id).defaulted(), field("caller_name", &R::caller_name).defaulted(),
      field("input", &R::input).defaulted(), field("output", &R::output).defaulted(),
      field("status", &R::status), field("error", &R::error).defaulted(),
      field("duration_ms", &R::duration_ms).defaulted(), field("created_at", &R::created_at).defaulted(),
      field("completed_at", &R::completed_at).defaulted());
}

constexpr auto json_record(const WorkspaceDmMessage*) {
  using atb::json::field;
  using R = WorkspaceDmMessage;
  return atb::json::record<R>("WorkspaceDmMessage", field("id", &R::id), field("agent_id", &R::agent_id),
                              field("agent_name", &R::agent_name), field("text", &R::text),
                              field("created_at", &R::created_at));
}

// Unlike the last message of a DmConversationSummary, this one is described as an object of three
// texts and has no plain-string form.
constexpr auto json_record(const WorkspaceDmLastMessage*) {
  using atb::json::field;
  using R = WorkspaceDmLastMessage;
  return atb::json::record<R>("WorkspaceDmLastMessage", field("text", &R::text),
                              field("agent_name", &R::agent_name), field("created_at", &R::created_at));
}

// participants is an optional around DmParticipantNames, so null is taken by the optional and a
// list goes through the names codec below.
constexpr auto json_record(const WorkspaceDmConversation*) {
  using atb::json::field;
  using R = WorkspaceDmConversation;
  return atb::json::record<R>("WorkspaceDmConversation", field("id", &R::id), field("type", &R::type),
                              field("participants", &R::participants),
                              field("last_message", &R::last_message),
                              field("message_count", &R::message_count));
}

// participants and last_message have types of their own so that the codecs below are chosen for
// them. The mixed forms are reduced during reading and are not kept in the summary.
constexpr auto json_record(const DmConversationSummary*) {
  using atb::json::field;
  using R = DmConversationSummary;
  return atb::json::record<R>("DmConversationSummary", field("id", &R::id), field("type", &R::type),
                              field("name", &R::name), field("participants", &R::participants).defaulted(),
                              field("last_message", &R::last_message).defaulted(),
                              field("unread_count", &R::unread_count));
}

// An alias is a second spelling for the same field, not a field of its own, so it takes no
// position in the list.
constexpr auto json_record(const FileAttachment*) {
  using atb::json::field;
  using R = FileAttachment;
  return atb::json::record<R>("FileAttachment", field("file_id", &R::file_id),
                              field("filename", &R::filename),
                              field("content_type", &R::content_type).alias("contentType"),
                              field("size_bytes", &R::size_bytes).alias("size"));
}

constexpr auto json_record(const ReactionGroup*) {
  using atb::json::field;
  using R = ReactionGroup;
  return atb::json::record<R>("ReactionGroup", field("emoji", &R::emoji), field("count", &R::count),
                              field("agents", &R::agents));
}

// The order must match MessageWithMetaField, from id at 0 to injection_mode at 11. Blocks go
// through the MessageBlock codec below, since they keep members that no description could list.
constexpr auto json_record(const MessageWithMeta*) {
  using atb::json::field;
  using R = MessageWithMeta;
  return atb::json::record<R>(
      "MessageWithMeta", field("id", &R::id), field("agent_name", &R::agent_name),
      field("agent_id", &R::agent_id), field("text", &R::text), field("blocks", &R::blocks),
      field("metadata", &R::metadata).defaulted(), field("attachments", &R::attachments).defaulted(),
      field("created_at", &R::created_at), field("reply_count", &R::reply_count).defaulted(),
      field("reactions", &R::reactions).defaulted(), field("read_by_count", &R::read_by_count).defaulted(),
      field("injection_mode", &R::injection_mode).defaulted());
}

// The object forms of the two untagged values of conversation summaries.
constexpr auto json_record(const DmParticipantObject*) {
  using atb::json::field;
  using R = DmParticipantObject;
  // two_texts in wire_records.cpp matches the same two keys by hand for already parsed values, so
  // a change to the keys belongs in both places.
  return atb::json::record<R>("DmParticipantObject", field("agent_name", &R::agent_name),
                              field("agent_id", &R::agent_id));
}

constexpr auto json_record(const DmLastMessageObject*) {
  using atb::json::field;
  using R = DmLastMessageObject;
  // body is the fallback for text: last_message_text looks at it when text is absent or empty.
  return atb::json::record<R>("DmLastMessageObject", field("text", &R::text), field("body", &R::body));
}

// An answer body as the envelope of payload type T.
template <class T>
atb::json::JsonResult<ApiResponse<T>> read_api_response(std::string_view body) {
  // A result without a JSON error can still hold a failed call. The caller passes the envelope to
  // api_response_into_result to find out.
  return atb::json::record_from_json_bytes<ApiResponse<T>>(body);
}

// One record from JSON text, e.g. the null read in place of a 204 answer.
template <class T>
atb::json::JsonResult<T> read_wire_record(std::string_view text) {
  // Reads T directly, without an envelope, so there is no ok flag or error object to consult.
  return atb::json::record_from_json_bytes<T>(text);
}

}  // namespace vossmere

namespace atb::json {

// nlohmann's own object type, used for the free-form objects of the records.
template <>
struct Codec<vossmere::JsonObject> : MapCodec<vossmere::JsonObject> {};

// A block: "type" and every other member, kept as one object.
template <>
struct Codec<vossmere::MessageBlock> {
  // Walks the object member by member. A failure returns at once and may leave out.type already
  // written, while out.extra is set after the last member, so out is meaningful just when the
  // result is true.
  template <class Src>
  static bool read(Src& s, vossmere::MessageBlock& out) {
    typename Src::Compound c;
    if (!s.open_object(c, Expect{"struct MessageBlock"})) return false;
    // An empty out.type cannot show whether the member came, since "type": "" is also text; the
    // flag can.
    bool have_type = false;
    vossmere::JsonObject extra;
    for (;;) {
      std::string_view key;
      bool end = false;
      if (!s.next_key(c, key, end)) return false;
      if (end) break;
      if (key == "type") {
        // Checked before the value is read, so a second type cannot overwrite the first.
        if (have_type) return s.fail_in(c, msg::duplicate_field("type"));
        have_type = true;
        if (!s.member_value(c) || !Codec<std::string>::read(s, out.type)) return false;
        continue;
      }
      // key is a view, so its text is copied before the value is read and stays valid whatever
      // reading does to the source's buffer.
      std::string name(key);
      nlohmann::json value;
      if (!s.member_value(c) || !s.read_value(value)) return false;
      // A repeated extra member replaces the earlier one, unlike a repeated type:
      // {"type":"x","a":1,"a":2} keeps a as 2.
      extra.insert_or_assign(std::move(name), std::move(value));
    }
    // This has to wait for the end of the object because type may stand at any position among the
    // members.
    if (!have_type) return s.fail_in(c, msg::missing_field("type"));
    // Wrapping the map gives a JSON object even when there were no other members, so extra is {}
    // and not null.
    out.extra = nlohmann::json(std::move(extra));
    return s.close(c);
  }
};

// A participant: a plain name, or an object with an agent name and id.
template <>
struct Codec<vossmere::DmParticipantValue> {
  template <class Src>
  static bool read(Src& s, vossmere::DmParticipantValue& out) {
    // The form is kept as sent; choosing between name and id is left to participant_names.
    return read_string_or_object(s, out, "DmParticipantValue");
  }
};

// A last message: a plain text, or an object with a text and a body.
template <>
struct Codec<vossmere::DmLastMessageValue> {
  template <class Src>
  static bool read(Src& s, vossmere::DmLastMessageValue& out) {
    // Null fits neither form, so the codec of DmLastMessageText below takes null before it calls
    // this one.
    return read_string_or_object(s, out, "DmLastMessageValue");
  }
};

// The participants of a summary, reduced to names.
template <>
struct Codec<vossmere::DmParticipantNames> {
  template <class Src>
  static bool read(Src& s, vossmere::DmParticipantNames& out) {
    // Reading into a separate list first keeps out unchanged if the array does not read.
    std::vector<vossmere::DmParticipantValue> values;
    if (!Codec<std::vector<vossmere::DmParticipantValue>>::read(s, values)) return false;
    // For example ["ana", {"agent_id":"a7"}, {}] becomes "ana", "a7"; the result can be shorter
    // than the array.
    auto names = vossmere::participant_names(std::move(values));
    // DmParticipantNames is a distinct type derived from vector, so a plain vector cannot be
    // assigned to it. Moving the elements avoids copying the strings, and assign replaces earlier
    // content.
    out.assign(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    return true;
  }
};

// A conversation listing: one unreadable record is set aside, not the whole list.
template <>
struct Codec<vossmere::DmConversationListing> {
  template <class Src>
  static bool read(Src& s, vossmere::DmConversationListing& out) {
    // Items are first taken as raw JSON, without looking at their shape. A value that is no array
    // still fails the whole read; a badly shaped item fails alone in the loop.
    std::vector<nlohmann::json> values;
    if (!Codec<std::vector<nlohmann::json>>::read(s, values)) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::optional<std::string> id;
      // The id is copied out before the item is moved into the conversion below, as it could not
      // be recovered afterwards. An item that is no object, or whose id is no string, is reported
      // without an id.
      if (values[i].is_object() && values[i].contains("id") && values[i]["id"].is_string())
        id = values[i]["id"].template get<std::string>();
      auto record =
          record_from_json_value<vossmere::WorkspaceDmConversation>(std::move(values[i]), ValueDialect::buffered);
      // A failed record does not end the loop. If the second of three does not read, conversations
      // gets two entries and skipped gets one with position 1, counted from 0 in the original
      // array.
      if (record.ok())
        out.conversations.push_back(std::move(record).value());
      else
        out.skipped.push_back({i, std::move(id), record.error().message});
    }
    // True even when no record was readable, so callers must look at skipped to tell that from an
    // empty list. Entries are appended, so out should start empty.
    return true;
  }
};

// The last message of a summary, reduced to its text.
template <>
struct Codec<vossmere::DmLastMessageText> {
  template <class Src>
  static bool read(Src& s, vossmere::DmLastMessageText& out) {
    bool was_null = false;
    // The return value reports trouble with the source; whether a null was there comes back in the
    // flag. Mixing the two up would turn errors into absent messages.
    if (!s.consume_null(was_null)) return false;
    if (was_null) {
      // Clears a text that out may already hold.
      out.reset();
      return true;
    }
    vossmere::DmLastMessageValue value;
    if (!Codec<vossmere::DmLastMessageValue>::read(s, value)) return false;
    // Empty texts also end as none: null, "" and {"text":""} give the same result, while
    // {"text":"","body":"hi"} gives "hi".
    out = vossmere::last_message_text(std::move(value));
    return true;
  }
};

}  // namespace atb::json
