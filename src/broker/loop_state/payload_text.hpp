#pragma once
// Tolerant readers of loosely shaped JSON from the service and from local
// clients, de-duplication keys of control events, sender and name rules, and
// the bounded message history.

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/loop_state/message_history.hpp"
#include "broker/util/dedup_cache.hpp"
#include "vossmere/wire/dm.hpp"

namespace atb::runtime {

using PointerList = std::span<const std::string_view>;

namespace pointers {
extern const std::vector<std::string_view> kAgentToken;
extern const std::vector<std::string_view> kEventId;
extern const std::vector<std::string_view> kAgentName;
}  // namespace pointers

// The first candidate holding a non-blank string (trimmed) or a number (its JSON text).
std::optional<std::string> first_text_at(const nlohmann::json& value, PointerList candidates);
std::optional<std::string> extract_agent_token(const nlohmann::json& event);

// "control:{workspace}:{event type}:{id}"; spawn requests look for the agent
// token first, then the event id, then the agent name; no id: the compact event.
std::optional<std::string> control_event_dedup_key(std::string_view workspace, std::string_view event_type,
                                                   const nlohmann::json& event);
std::string spawn_request_dedup_key(std::string_view workspace, std::string_view id);
void mark_spawn_request_seen(DedupCache& cache, const std::optional<std::string>& workspace,
                             std::string_view event_id, const std::optional<std::string>& agent_name);

bool is_unknown_worker_error(std::string_view error);
bool mention_matches_agent(std::string_view requested, std::string_view broker_name,
                           const std::set<std::string>& names);
bool is_orchestrator_sender(std::string_view sender, std::string_view name);
std::string sender_or_orchestrator(const std::optional<std::string>& sender);
bool action_targets_this_agent(std::string_view action, std::string_view invoked_by,
                               const std::optional<std::string>& handler_agent_id, std::string_view agent_id);
// Quoted "id" keys whose quoted value is 15 to 20 ASCII digits, in text order.
std::vector<std::string> extract_id_values(std::string_view text);
void push_bounded_history(MessageHistory& history, nlohmann::json value);
bool contains_name_ignore_case(const std::set<std::string>& names, std::string_view name);
std::optional<vossmere::WorkspaceDmConversation> find_conversation_with_participant(
    std::vector<vossmere::WorkspaceDmConversation> conversations, std::string_view name);

}  // namespace atb::runtime
