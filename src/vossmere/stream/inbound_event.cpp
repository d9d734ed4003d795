/*
 * Reduces a JSON event to one flat record, or to none when its type is not listed or it lacks
 * usable content. The type picks one of three paths: message, presence or reaction. Message and
 * presence events are read through four scopes, since the same field may sit on the event, its
 * message, its payload or the payload's message; ordered lists of scope and key decide which value
 * wins. Reactions are read from the top level alone. Message events without an id get one hashed
 * from the finished fields, so that step comes last.
 */
#include "vossmere/stream/inbound_event.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <utility>

#include "common/unicode.hpp"
#include "vossmere/stream/siphash.hpp"

namespace vossmere {

namespace {

// The event itself, its "message", its "payload", and the payload's "message".
using Scopes = std::array<const JsonValue*, 4>;
using Key = std::pair<int, std::string_view>;

// The slots point into the event, which must outlive them. A slot is null when its member is
// absent, but may also hold a value that is no object, such as a "message" that is a plain string.
Scopes scopes_of(const JsonValue& event) {
  Scopes s{&event, nullptr, nullptr, nullptr};
  if (!event.is_object()) return s;
  const auto& members = event.get_ref<const JsonObject&>();
  if (auto m = members.find("message"); m != members.end()) s[1] = &m->second;
  if (auto p = members.find("payload"); p != members.end()) {
    s[2] = &p->second;
    if (p->second.is_object()) {
      const auto& inner = p->second.get_ref<const JsonObject&>();
      if (auto pm = inner.find("message"); pm != inner.end()) s[3] = &pm->second;
    }
  }
  return s;
}

// Accepts a null or non-object scope and gives null for it, so lookups can be nested without
// checks between them.
const JsonValue* lookup(const JsonValue* scope, std::string_view key) {
  if (scope == nullptr || !scope->is_object()) return nullptr;
  const auto& members = scope->get_ref<const JsonObject&>();
  auto it = members.find(std::string(key));
  return it == members.end() ? nullptr : &it->second;
}

bool is_object(const JsonValue* v) {
  return v != nullptr && v->is_object();
}

// A string as it is, or a number in its written form.
std::optional<std::string> text_value(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

// Only a text of length zero counts as empty here; one made of spaces is kept.
std::optional<std::string> non_empty_text(const JsonValue* v) {
  auto t = text_value(v);
  if (t && t->empty()) return std::nullopt;
  return t;
}

// For an object, the first key with non-empty text wins, so {"name": "", "id": 7} gives "7". A
// plain string is returned even when empty, which is why agent_display_name tests the result
// again.
std::optional<std::string> name_value(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_object()) {
    for (std::string_view key : {"name", "display_name", "username", "handle", "id"})
      if (auto t = non_empty_text(lookup(v, key))) return t;
    return std::nullopt;
  }
  return text_value(v);
}

// Every key in scope `a`, then in the next listed scope, and so on.
std::vector<Key> keys_in(std::initializer_list<int> scopes, std::initializer_list<std::string_view> keys) {
  std::vector<Key> out;
  for (int s : scopes)
    for (auto k : keys) out.emplace_back(s, k);
  return out;
}

// Values that are neither text nor number are passed over. With non_empty false, an empty string
// ends the search and is the result; with it true, the search goes on to the next pair.
std::optional<std::string> first_string_field(const Scopes& sc, const std::vector<Key>& pairs,
                                              bool non_empty) {
  for (const auto& [s, k] : pairs) {
    auto t = text_value(lookup(sc[s], k));
    if (t && !(non_empty && t->empty())) return t;
  }
  return std::nullopt;
}

// Differs from first_string_field in that the value may also be an object describing the agent,
// which name_value reduces to a text.
std::optional<std::string> agent_display_name(const Scopes& sc, const std::vector<Key>& pairs) {
  for (const auto& [s, k] : pairs) {
    auto n = name_value(lookup(sc[s], k));
    if (n && !n->empty()) return n;
  }
  return std::nullopt;
}

std::optional<std::string> agent_name_at(const Scopes& sc, std::initializer_list<int> scopes) {
  for (int s : scopes)
    if (auto t = non_empty_text(lookup(lookup(sc[s], "agent"), "name"))) return t;
  return std::nullopt;
}

// Leaves a name that already has the prefix alone, so "general" and "#general" both give
// "#general". An empty name would become "#"; both callers rule that out beforehand.
std::string with_hash_prefix(std::string name) {
  if (name.starts_with('#')) return name;
  return "#" + name;
}

// A "channel" that is an object is passed over, since only text and numbers are read.
std::optional<std::string> channel_target(const Scopes& sc) {
  auto c = first_string_field(sc, keys_in({0, 1, 2, 3}, {"channel"}), true);
  if (!c) return std::nullopt;
  return with_hash_prefix(std::move(*c));
}

std::optional<std::string> event_text(const Scopes& sc) {
  // An empty text is accepted as the content, so {"text": "", "body": "hi"} gives "" and not "hi".
  // The string forms of "message" below are tried only when none of these keys holds text or a
  // number.
  if (auto t = first_string_field(sc, keys_in({0, 1, 2, 3}, {"text", "body", "content"}), false)) return t;
  if (sc[1] != nullptr && sc[1]->is_string()) return sc[1]->get<std::string>();
  if (auto pm = lookup(sc[2], "message"); pm != nullptr && pm->is_string()) return pm->get<std::string>();
  return std::nullopt;
}

enum class Path { Message, Presence, Reaction };

struct TypeEntry {
  Path path;
  std::optional<InboundEventKind> kind;  // none: decided from the content
};

// Matches the whole type exactly. A type in none of the lists, such as "message.updated", gives
// none, and the event is then dropped. The plain message types leave the kind open because they
// may carry a channel message or a direct one.
std::optional<TypeEntry> classify_type(std::string_view type) {
  using K = InboundEventKind;
  static constexpr std::string_view kPlain[] = {"message.created", "message.new", "message.sent",
                                                "message.received", "message.delivered"};
  static constexpr std::string_view kDm[] = {"dm.new",
                                             "dm.sent",
                                             "dm.created",
                                             "dm.received",
                                             "dm.message.created",
                                             "direct_message.new",
                                             "direct_message.sent",
                                             "direct_message.created",
                                             "direct_message.received"};
  static constexpr std::string_view kThread[] = {"thread.reply", "thread.message.sent",
                                                 "thread.message.created"};
  static constexpr std::string_view kGroup[] = {"group_dm.new", "group_dm.sent", "group_dm.created",
                                                "group_dm.received", "group_dm.message.created"};
  static constexpr std::string_view kPresence[] = {"user.online", "user.offline", "agent.online",
                                                   "agent.offline"};
  static constexpr std::string_view kReaction[] = {"reaction.added", "reaction.removed"};
  auto in = [type](const auto& list) {
    for (auto t : list)
      if (t == type) return true;
    return false;
  };
  if (in(kPlain)) return TypeEntry{Path::Message, std::nullopt};
  if (in(kDm)) return TypeEntry{Path::Message, K::DmReceived};
  if (in(kThread)) return TypeEntry{Path::Message, K::ThreadReply};
  if (in(kGroup)) return TypeEntry{Path::Message, K::GroupDmReceived};
  if (in(kPresence)) return TypeEntry{Path::Presence, K::Presence};
  if (in(kReaction)) return TypeEntry{Path::Reaction, K::ReactionReceived};
  return std::nullopt;
}

// A channel in some scope outweighs a conversation id. Without a channel, a conversation id that
// is a non-blank string makes the event a direct message; a numeric one does not count here,
// although message_target accepts it as a target.
InboundEventKind plain_message_kind(const Scopes& sc) {
  if (channel_target(sc)) return InboundEventKind::MessageCreated;
  for (int s = 0; s < 4; ++s) {
    const JsonValue* c = lookup(sc[s], "conversation_id");
    if (c != nullptr && c->is_string() && !atb::unicode::is_blank(c->get_ref<const std::string&>()))
      return InboundEventKind::DmReceived;
  }
  return InboundEventKind::MessageCreated;
}

// The lists are built once, on first use, and shared by later calls. The scope is used as an index
// without a check, so it must be 0 to 3.
const std::vector<Key>& sender_keys(int scope) {
  static const std::array<std::vector<Key>, 4> kKeys = {
      keys_in({0}, {"from", "sender", "author", "from_agent", "agent", "agent_name"}),
      keys_in({1}, {"from", "sender", "author", "from_agent", "agent", "agent_name"}),
      keys_in({2}, {"from", "sender", "author", "from_agent", "agent", "agent_name"}),
      keys_in({3}, {"from", "sender", "author", "from_agent", "agent", "agent_name"})};
  return kKeys[static_cast<std::size_t>(scope)];
}

// The name inside a top-level "agent" object comes before "from": {"agent": {"name": "a"}, "from":
// "b"} gives "a". The payload's "agent" gets the same precedence within the payload, but is
// reached only when the event and its message name nobody. In the two message scopes "agent" just
// takes its place in the key list, after "from".
std::optional<std::string> message_sender(const Scopes& sc) {
  if (auto n = agent_name_at(sc, {0})) return n;
  if (auto n = agent_display_name(sc, sender_keys(0))) return n;
  if (auto n = agent_display_name(sc, sender_keys(1))) return n;
  if (auto n = agent_name_at(sc, {2})) return n;
  if (auto n = agent_display_name(sc, sender_keys(2))) return n;
  return agent_display_name(sc, sender_keys(3));
}

// Runs two passes: first the flat type fields in all scopes, then the fields inside a sender
// object. A flat field anywhere therefore outweighs a nested one, even a nested one in an outer
// scope. A flat word that classify_sender_kind does not know is skipped and the search goes on.
SenderKind message_sender_kind(const Scopes& sc) {
  for (int s = 0; s < 4; ++s) {
    for (std::string_view key :
         {"from_type", "sender_type", "actor_type", "source_type", "origin_type", "sender_kind"}) {
      const JsonValue* v = lookup(sc[s], key);
      if (v == nullptr || !v->is_string()) continue;
      if (auto k = classify_sender_kind(v->get_ref<const std::string&>())) return *k;
    }
  }
  for (int s = 0; s < 4; ++s) {
    for (std::string_view key : {"from", "sender", "author"}) {
      const JsonValue* who = lookup(sc[s], key);
      if (!is_object(who)) continue;
      // The first of these that is present decides or not; later ones are not read.
      for (std::string_view field : {"type", "kind", "role"}) {
        const JsonValue* v = lookup(who, field);
        if (v == nullptr) continue;
        if (v->is_string())
          if (auto k = classify_sender_kind(v->get_ref<const std::string&>())) return *k;
        // Leaves the loop over type, kind and role only; the next of from, sender and author is
        // still tried.
        break;
      }
    }
  }
  return SenderKind::Unknown;
}

const std::vector<Key>& target_keys() {
  static const std::vector<Key> kKeys =
      keys_in({0, 1, 2, 3}, {"target", "to", "recipient", "to_agent", "recipient_agent"});
  return kKeys;
}

// For direct and group messages the recipient outweighs the channel, for the other kinds the
// channel comes first. With "channel" as "general" and "to" as "bob", a direct message is aimed at
// "bob" and a thread reply at "#general".
std::string message_target(const Scopes& sc, InboundEventKind kind) {
  if (kind == InboundEventKind::DmReceived || kind == InboundEventKind::GroupDmReceived) {
    if (auto t = agent_display_name(sc, target_keys())) return *t;
    // Only the event and its payload are asked for the conversation id ahead of the channel. An id
    // inside one of the message scopes is found by the last lookup below, after the channel.
    if (auto t = first_string_field(sc, keys_in({0, 2}, {"conversation_id"}), true)) return *t;
  }
  if (auto t = channel_target(sc)) return *t;
  if (auto t = agent_display_name(sc, target_keys())) return *t;
  if (auto t = first_string_field(sc, keys_in({0, 1, 2, 3}, {"conversation_id"}), true)) return *t;
  return kind == InboundEventKind::ThreadReply ? "thread" : "unknown";
}

// Needs from, target, text and thread_id to be set already, because they are what it hashes along
// with the type. The same content gives the same id each time, so two separate events with equal
// content share one.
std::string synthetic_id(std::string_view type, const NormalizedInboundEvent& e) {
  auto h = siphash13();
  for (std::string_view part :
       {std::string_view(type), std::string_view(e.from), std::string_view(e.target),
        std::string_view(e.text), e.thread_id ? std::string_view(*e.thread_id) : std::string_view()}) {
    h.write(part);
    // Ends each part with a byte that UTF-8 text never contains, so "ab" followed by "c" and "a"
    // followed by "bc" hash as different input. A missing thread id is hashed as an empty part.
    h.write_byte(0xff);
  }
  return fmt::format("synthetic-{}-{:016x}", type, h.finish());
}

std::optional<NormalizedInboundEvent> message_event(const Scopes& sc, std::string_view type,
                                                    std::optional<InboundEventKind> fixed_kind) {
  const InboundEventKind kind = fixed_kind ? *fixed_kind : plain_message_kind(sc);
  auto text = event_text(sc);
  // A message object is enough even without text, and the record then has an empty text. Without
  // such an object there must be some text, though an empty string will do.
  if (!is_object(sc[1]) && !is_object(sc[3]) && !text) return std::nullopt;

  NormalizedInboundEvent e;
  e.kind = kind;
  e.priority_class = priority_class_of(kind);
  if (auto from = message_sender(sc))
    e.from = display_sender_name(*from);
  else
    e.from = "unknown";
  // Unlike the other fields, this one asks the message scopes first, so the id on the message wins
  // over one on the event around it.
  e.agent_id = first_string_field(sc, keys_in({1, 3, 0, 2}, {"agent_id"}), true);
  e.sender_kind = message_sender_kind(sc);
  e.target = message_target(sc, kind);
  e.text = text.value_or("");
  // Within one scope "parent_id" comes before "thread_id", so an event with parent 5 and thread 7
  // gives "5". In the two message scopes only "thread_id" is read.
  e.thread_id = first_string_field(sc,
                                   {{0, "parent_id"},
                                    {0, "thread_id"},
                                    {1, "thread_id"},
                                    {2, "parent_id"},
                                    {2, "thread_id"},
                                    {3, "thread_id"}},
                                   true);
  // The scope counts before the key: an "id" on the event itself wins over an "event_id" inside
  // its message.
  if (auto id = first_string_field(sc, keys_in({0, 1, 2, 3}, {"event_id", "message_id", "id"}), true))
    e.id = *id;
  else
    e.id = synthetic_id(type, e);
  return e;
}

// Never fails; an event naming nobody is recorded for "unknown". Target and text stay empty. The
// id is built from type and agent only, as in "presence-agent.online-bob", so a repeat of the same
// change carries the same id.
NormalizedInboundEvent presence_event(const Scopes& sc, std::string_view type) {
  std::string agent;
  if (auto n = agent_name_at(sc, {0, 2}))
    agent = *n;
  else if (auto n = first_string_field(sc, keys_in({0, 2}, {"agent_name"}), true))
    agent = *n;
  else if (auto n = first_string_field(sc, keys_in({0, 2}, {"from"}), true))
    agent = *n;
  else
    agent = "unknown";
  NormalizedInboundEvent e;
  e.id = fmt::format("presence-{}-{}", type, agent);
  e.from = agent;
  e.sender_kind = SenderKind::Agent;
  e.kind = InboundEventKind::Presence;
  e.priority_class = PriorityClass::Notice;
  return e;
}

std::optional<NormalizedInboundEvent> reaction_event(const JsonValue& event) {
  const JsonValue* top = &event;
  const std::string agent = text_value(lookup(top, "agent_name")).value_or("unknown");
  const std::string emoji = text_value(lookup(top, "emoji")).value_or("?");
  const std::string message_id = text_value(lookup(top, "message_id")).value_or("");
  auto channel = non_empty_text(lookup(top, "channel_name"));
  if (!channel) return std::nullopt;
  NormalizedInboundEvent e;
  e.id = fmt::format("reaction-{}-{}-{}", message_id, agent, emoji);
  e.from = agent;
  e.target = with_hash_prefix(std::move(*channel));
  e.text = fmt::format(":{}: reaction from {} on message {} (informational; no response required)", emoji,
                       agent, message_id);
  e.sender_kind = SenderKind::Agent;
  e.kind = InboundEventKind::ReactionReceived;
  e.priority_class = PriorityClass::Notice;
  return e;
}

}  // namespace

std::string_view sender_kind_name(SenderKind kind) {
  switch (kind) {
    case SenderKind::Agent:
      return "agent";
    case SenderKind::Human:
      return "human";
    case SenderKind::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check for it can warn when a new enumerator is not handled.
  return "unknown";
}

std::string_view priority_class_name(PriorityClass priority) {
  switch (priority) {
    case PriorityClass::Direct:
      return "direct";
    case PriorityClass::Conversation:
      return "conversation";
    case PriorityClass::Notice:
      return "notice";
  }
  return "notice";
}

std::string_view inbound_event_kind_name(InboundEventKind kind) {
  switch (kind) {
    case InboundEventKind::MessageCreated:
      return "message_created";
    case InboundEventKind::DmReceived:
      return "dm_received";
    case InboundEventKind::ThreadReply:
      return "thread_reply";
    case InboundEventKind::GroupDmReceived:
      return "group_dm_received";
    case InboundEventKind::Presence:
      return "presence";
    case InboundEventKind::ReactionReceived:
      return "reaction_received";
  }
  return "message_created";
}

// Group messages rank with channel talk and not with direct messages. Presence and reaction
// records set Notice themselves without calling this, so a change of their class must be made
// there too.
PriorityClass priority_class_of(InboundEventKind kind) {
  switch (kind) {
    case InboundEventKind::DmReceived:
      return PriorityClass::Direct;
    case InboundEventKind::MessageCreated:
    case InboundEventKind::ThreadReply:
    case InboundEventKind::GroupDmReceived:
      return PriorityClass::Conversation;
    case InboundEventKind::Presence:
    case InboundEventKind::ReactionReceived:
      return PriorityClass::Notice;
  }
  return PriorityClass::Conversation;
}

// The match is case-sensitive and needs the dash or the colon: "broker-1" and "human:ann" become
// "Dashboard", while "brokerage" stays as it is.
std::string display_sender_name(std::string_view name) {
  if (name == "broker" || name.starts_with("broker-") || name.starts_with("human:")) return "Dashboard";
  return std::string(name);
}

// The whole word must match after trimming and lowering, so " Bot " gives Agent but "chatbot"
// gives none. None tells message_sender_kind to look further, which an Unknown result would not.
std::optional<SenderKind> classify_sender_kind(std::string_view text) {
  const std::string t = atb::unicode::to_ascii_lower(atb::unicode::trim(text));
  if (t == "user" || t == "human") return SenderKind::Human;
  if (t == "bot" || t == "agent" || t == "assistant") return SenderKind::Agent;
  return std::nullopt;
}

std::optional<NormalizedInboundEvent> normalize_inbound_event(const JsonValue& event) {
  // An event that is no object has no type for lookup to find, so it ends here as well.
  const JsonValue* type_value = lookup(&event, "type");
  if (type_value == nullptr || !type_value->is_string()) return std::nullopt;
  const std::string& type = type_value->get_ref<const std::string&>();
  auto entry = classify_type(type);
  if (!entry) return std::nullopt;
  const Scopes sc = scopes_of(event);
  switch (entry->path) {
    case Path::Message:
      return message_event(sc, type, entry->kind);
    case Path::Presence:
      return presence_event(sc, type);
    case Path::Reaction:
      return reaction_event(event);
  }
  return std::nullopt;
}

}  // namespace vossmere
