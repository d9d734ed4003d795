/*
 * Builds the two variants that JSON may give as a bare string or as an object, from an already
 * parsed value. A string is moved straight into the variant; otherwise two_texts tries the object
 * form, and its refusal becomes one general error.
 */
#include "vossmere/wire/wire_records.hpp"

namespace vossmere {
namespace {

// Null gives none, a string its text; anything else fails the form.
bool optional_text(JsonValue& v, std::optional<std::string>& out) {
  // out is left as it was, which is none because both callers pass fresh objects.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::move(v.get_ref<std::string&>());
  return true;
}

// The object form of a many-form value: two optional texts, other keys skipped.
bool two_texts(JsonValue& v, std::string_view first_key, std::optional<std::string>& first,
               std::string_view second_key, std::optional<std::string>& second) {
  if (!v.is_object()) return false;
  for (auto& [key, member] : v.get_ref<JsonObject&>()) {
    if (key == first_key) {
      // A known key with a wrong type, such as a number, rejects the whole object even if the
      // other key was good.
      if (!optional_text(member, first)) return false;
    } else if (key == second_key) {
      if (!optional_text(member, second)) return false;
    }
  }
  return true;
}

}  // namespace

// {} is accepted with both texts absent, while null, numbers and arrays give the error.
atb::json::JsonResult<DmParticipantValue> dm_participant_from_value(JsonValue value) {
  if (value.is_string()) return DmParticipantValue(std::move(value.get_ref<std::string&>()));
  DmParticipantObject object;
  if (two_texts(value, "agent_name", object.agent_name, "agent_id", object.agent_id)) {
    return DmParticipantValue(std::move(object));
  }
  return atb::json::JsonError{"data did not match any variant of untagged enum DmParticipantValue"};
}

atb::json::JsonResult<DmLastMessageValue> dm_last_message_from_value(JsonValue value) {
  if (value.is_string()) return DmLastMessageValue(std::move(value.get_ref<std::string&>()));
  DmLastMessageObject object;
  if (two_texts(value, "text", object.text, "body", object.body)) return DmLastMessageValue(std::move(object));
  return atb::json::JsonError{"data did not match any variant of untagged enum DmLastMessageValue"};
}

}  // namespace vossmere
