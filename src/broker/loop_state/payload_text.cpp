/*
 * Reads ids, names and senders out of JSON whose shape varies, and applies the rules for comparing
 * them. The pointer lists are tried in order by first_text_at, so their order is priority.
 * control_event_dedup_key and spawn_request_dedup_key must build the same key format, or a spawn
 * marked by mark_spawn_request_seen would not match its later event. The functions keep no state
 * of their own: the caller lends the cache and the history.
 */
#include "broker/loop_state/payload_text.hpp"

#include "common/log.hpp"
#include "common/unicode.hpp"

namespace atb::runtime {

namespace pointers {
const std::vector<std::string_view> kAgentToken = {"/agent/token", "/agent/trellan_key", "/agent/api_key",
                                                   "/token"};
const std::vector<std::string_view> kEventId = {
    "/event_id",       "/id",         "/payload/id",       "/payload/event_id", "/agent/id",
    "/agent/event_id", "/message/id", "/message/event_id", "/message_id"};
const std::vector<std::string_view> kAgentName = {"/agent/name", "/payload/agent/name", "/name"};
}  // namespace pointers

namespace {

// Returns a pointer into `value`, valid only while that lives, or null on a miss. For "/agent/id"
// the first round takes characters 1 to 5, "agent", and the next starts at 7 and takes "id". An
// empty pointer skips the loop and yields `value` itself.
const nlohmann::json* at_pointer(const nlohmann::json& value, std::string_view pointer) {
  // Walks the pointer by hand: nlohmann's json_pointer throws on misses.
  const nlohmann::json* cur = &value;
  size_t pos = 1;
  while (pos <= pointer.size()) {
    size_t next = pointer.find('/', pos);
    std::string token(pointer.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (!cur->is_object()) {
      if (!cur->is_array()) return nullptr;
      if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      size_t index = std::stoul(token);
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return cur;
}

// Strips outer blanks, then every leading '@', then lowers ASCII letters: " @@Ada" becomes "ada".
std::string normalise_name(std::string_view name) {
  std::string_view t = unicode::trim(name);
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  return unicode::to_ascii_lower(t);
}

}  // namespace

std::optional<std::string> first_text_at(const nlohmann::json& value, PointerList candidates) {
  for (auto pointer : candidates) {
    const nlohmann::json* found = at_pointer(value, pointer);
    if (!found) continue;
    if (found->is_string()) {
      auto text = unicode::trim(found->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    } else if (found->is_number()) {
      return found->dump();
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_agent_token(const nlohmann::json& event) {
  return first_text_at(event, pointers::kAgentToken);
}

std::optional<std::string> control_event_dedup_key(std::string_view workspace, std::string_view event_type,
                                                   const nlohmann::json& event) {
  std::optional<std::string> id;
  if (event_type == "agent.spawn_requested") {
    id = first_text_at(event, pointers::kAgentToken);
    if (!id) id = first_text_at(event, pointers::kEventId);
    if (!id) id = first_text_at(event, pointers::kAgentName);
  } else {
    id = first_text_at(event, pointers::kEventId);
  }
  // Without an id the whole event is the key; nlohmann sorts object keys, so equal events give
  // equal text whatever order their members arrived in. The function therefore always returns a
  // key.
  if (!id) id = event.dump();
  std::string key = "control:";
  key.append(workspace).append(":").append(event_type).append(":").append(*id);
  return key;
}

std::string spawn_request_dedup_key(std::string_view workspace, std::string_view id) {
  std::string key = "control:";
  key.append(workspace).append(":agent.spawn_requested:").append(id);
  return key;
}

// Stores one key by event id and one by agent name, since a spawn event without a token is keyed
// by its event id or, failing that, its name. In workspace "w1" the name "Ada" gives
// "control:w1:agent.spawn_requested:Ada". Without a workspace nothing is marked.
void mark_spawn_request_seen(DedupCache& cache, const std::optional<std::string>& workspace,
                             std::string_view event_id, const std::optional<std::string>& agent_name) {
  if (!workspace) return;
  auto id = unicode::trim(event_id);
  if (!id.empty()) cache.insert_if_new(spawn_request_dedup_key(*workspace, id), DedupCache::Clock::now());
  if (agent_name) {
    auto name = unicode::trim(*agent_name);
    if (!name.empty())
      cache.insert_if_new(spawn_request_dedup_key(*workspace, name), DedupCache::Clock::now());
  }
}

// Searches within the text, so an error wrapped in further context still matches; it depends on
// this exact wording, quote included.
bool is_unknown_worker_error(std::string_view error) {
  return error.find("unknown worker '") != std::string_view::npos;
}

bool mention_matches_agent(std::string_view requested, std::string_view broker_name,
                           const std::set<std::string>& names) {
  std::string req = normalise_name(requested);
  if (req == normalise_name(broker_name)) return true;
  // `names` is searched with the normalised form, so its entries must already be lower case and
  // without '@'.
  return !names.empty() && names.count(req) > 0;
}

bool is_orchestrator_sender(std::string_view sender, std::string_view name) {
  auto s = unicode::trim(sender);
  return unicode::equals_ignore_ascii_case(s, "human:orchestrator") ||
         unicode::equals_ignore_ascii_case(s, "human:dashboard") ||
         unicode::equals_ignore_ascii_case(s, "dashboard") || unicode::equals_ignore_ascii_case(s, name);
}

// Gives every message a sender: none, a blank one or a bare "human:" becomes "human:orchestrator",
// and "human: Ada" becomes "human:Ada". The prefix is matched with its case, so "Human: Ada" is
// only trimmed.
std::string sender_or_orchestrator(const std::optional<std::string>& sender) {
  if (!sender) return "human:orchestrator";
  auto s = unicode::trim(*sender);
  if (s.empty()) return "human:orchestrator";
  if (s.substr(0, 6) == "human:") {
    auto rest = unicode::trim(s.substr(6));
    if (rest.empty()) return "human:orchestrator";
    return "human:" + std::string(rest);
  }
  return std::string(s);
}

bool action_targets_this_agent(std::string_view action, std::string_view invoked_by,
                               const std::optional<std::string>& handler_agent_id,
                               std::string_view agent_id) {
  if (handler_agent_id) return *handler_agent_id == agent_id;
  // Every session on the stream sees the event (child sessions too): one
  // that names no handler would be run by each of them.
  log::warn("trellan_broker::runtime::util",
            "action has no handler_agent_id; refusing it (only the named handler runs an action)",
            {log::field("action", action), log::field("invoked_by", invoked_by)});
  return false;
}

std::vector<std::string> extract_id_values(std::string_view text) {
  std::vector<std::string> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t pos = 0;
  while ((pos = text.find("\"id\"", pos)) != std::string_view::npos) {
    // Moves past the key before any check, so each `continue` below resumes the search further on
    // and the loop ends.
    pos += 4;
    size_t i = pos;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    ++i;
    size_t end = text.find('"', i);
    if (end == std::string_view::npos) continue;
    auto value = text.substr(i, end - i);
    // Keeps long decimal ids only: "id":"123456789012345" has 15 digits and is kept, while a
    // 14-digit value is dropped and an unquoted number was already skipped above.
    bool digits = value.size() >= 15 && value.size() <= 20 &&
                  value.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) out.emplace_back(value);
  }
  return out;
}

void push_bounded_history(MessageHistory& history, nlohmann::json value) {
  history.push(std::move(value));
}

bool contains_name_ignore_case(const std::set<std::string>& names, std::string_view name) {
  // The set is ordered by case, so a lookup of "ada" would miss "Ada"; the names are compared one
  // by one instead.
  for (const auto& n : names)
    if (unicode::equals_ignore_ascii_case(n, name)) return true;
  return false;
}

// Takes the list by value so the first match can be moved out instead of copied.
std::optional<vossmere::WorkspaceDmConversation> find_conversation_with_participant(
    std::vector<vossmere::WorkspaceDmConversation> conversations, std::string_view name) {
  for (auto& c : conversations) {
    if (!c.participants) continue;  // a conversation listed without participants names nobody
    for (const auto& p : *c.participants)
      if (unicode::equals_ignore_ascii_case(p, name)) return std::move(c);
  }
  return std::nullopt;
}

}  // namespace atb::runtime
