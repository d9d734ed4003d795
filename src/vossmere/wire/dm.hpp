#pragma once
// Direct-message conversations and their messages, in every form the service sends.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vossmere {

struct WorkspaceDmMessage {
  std::string id;
  std::string agent_id;
  std::string agent_name;
  std::string text;
  std::string created_at;
};

struct WorkspaceDmLastMessage {
  std::string text;
  std::string agent_name;
  std::string created_at;
};


// A participant as a conversation summary lists it: a plain name or an object.
struct DmParticipantObject {
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_id;
};
using DmParticipantValue = std::variant<std::string, DmParticipantObject>;

// The last message as a conversation summary gives it: a plain text or an object.
struct DmLastMessageObject {
  std::optional<std::string> text;
  std::optional<std::string> body;
};
using DmLastMessageValue = std::variant<std::string, DmLastMessageObject>;

// `participants` of a summary: read as participant values, kept as names.
struct DmParticipantNames : std::vector<std::string> {
  using std::vector<std::string>::vector;
};
// `last_message` of a summary: read as a last-message value, kept as its text.
struct DmLastMessageText : std::optional<std::string> {
  using std::optional<std::string>::optional;
  using std::optional<std::string>::operator=;
};

struct DmConversationSummary {
  std::string id;
  std::string type;
  std::optional<std::string> name;
  // Reduced to names while read; participants without a name are left out.
  DmParticipantNames participants;
  DmLastMessageText last_message;
  std::int64_t unread_count = 0;
};

struct WorkspaceDmConversation {
  std::string id;
  std::string type;
  // Absent or null: no participants listed. Names or participant objects,
  // as a summary lists them, reduced to names.
  std::optional<DmParticipantNames> participants;
  std::optional<WorkspaceDmLastMessage> last_message;
  std::int64_t message_count = 0;
};

// A workspace's conversations as listed: the records that read, and for
// each one that did not, where it stood, its id when it has one, and why.
struct DmConversationListing {
  struct Skipped {
    std::size_t position = 0;
    std::optional<std::string> id;
    std::string error;
  };
  std::vector<WorkspaceDmConversation> conversations;
  std::vector<Skipped> skipped;
};

// The non-empty names of the participants, in order; repeats stay.
std::vector<std::string> participant_names(std::vector<DmParticipantValue> values);

// The text a last-message value stands for; empty texts give none.
std::optional<std::string> last_message_text(DmLastMessageValue value);

}  // namespace vossmere
