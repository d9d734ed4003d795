/*
 * Reduces the many-form direct-message values to plain text and spells out injection modes; the
 * codecs in wire_records.hpp call the two reducers right after reading, so stored records hold
 * just names and texts.
 */
#include "vossmere/wire/dm.hpp"
#include "vossmere/wire/injection_mode.hpp"

#include <utility>

namespace vossmere {

// A value other than Wait yields "steer", so a new mode needs its own case here.
std::string_view injection_mode_text(MessageInjectionMode mode) {
  return mode == MessageInjectionMode::Wait ? "wait" : "steer";
}

std::vector<std::string> participant_names(std::vector<DmParticipantValue> values) {
  std::vector<std::string> names;
  names.reserve(values.size());
  for (auto& value : values) {
    if (auto* plain = std::get_if<std::string>(&value)) {
      if (!plain->empty()) names.push_back(std::move(*plain));
      continue;
    }
    auto& object = std::get<DmParticipantObject>(value);
    // The name wins and the id stands in when the name is absent or empty: {agent_name: "",
    // agent_id: "a7"} gives "a7", and {} adds nothing.
    if (object.agent_name && !object.agent_name->empty()) {
      names.push_back(std::move(*object.agent_name));
    } else if (object.agent_id && !object.agent_id->empty()) {
      names.push_back(std::move(*object.agent_id));
    }
  }
  return names;
}

std::optional<std::string> last_message_text(DmLastMessageValue value) {
  if (auto* plain = std::get_if<std::string>(&value)) {
    if (plain->empty()) return std::nullopt;
    return std::move(*plain);
  }
  auto& object = std::get<DmLastMessageObject>(value);
  if (object.text && !object.text->empty()) return std::move(*object.text);
  if (object.body && !object.body->empty()) return std::move(*object.body);
  return std::nullopt;
}

}  // namespace vossmere
