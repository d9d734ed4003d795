#pragma once
// Reading a team's result out of what its agent writes, and the progress
// texts about teams.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace atb::swarm {

// What follows "<<<RESULT:" (up to ">>>") or "RESULT:", else the whole text; trimmed.
std::string extract_result_marker(std::string_view text);
// A result only when the text holds "RESULT:" and doesn't echo the instructions.
std::optional<std::string> result_from_agent_text(std::string_view text);
// (sender, result) of a message from a pending team with a non-empty result.
std::optional<std::pair<std::string, std::string>> inbound_message_text(const nlohmann::json& payload,
                                                                        const std::set<std::string>& pending);

using TeamLines = std::map<std::string, std::string>;

// Keeps the chunk's last meaningful line as the team's entry.
void record_last_meaningful_line(TeamLines& team_last_line, const std::string& name, std::string_view chunk);
// The last 50 meaningful lines, or "(agent exited with no output)".
std::string team_output_tail(std::string_view output);
// "[swarm] <short> completed via <how> (<n> remaining) ↳ <preview>".
std::string record_team_completion(std::string_view name, std::string_view how, std::string_view result,
                                   std::size_t remaining);
// "[swarm] <n>s elapsed — ..." for the pending teams, or nothing when none is pending.
std::optional<std::string> team_status_line(const TeamLines& team_last_line, TeamLines& last_reported,
                                            std::uint64_t elapsed_secs, const std::set<std::string>& pending);

}  // namespace atb::swarm
