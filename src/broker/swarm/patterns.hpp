#pragma once
// Swarm's pattern catalogue, its option readers, worker names and the prompt
// each team's agent starts with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace atb::swarm {

struct SwarmPattern {
  std::string_view name;
  std::string_view description;
};

// The 24 patterns, in listing order.
const std::vector<SwarmPattern>& swarm_patterns();
// "Available swarm patterns:" and one line per pattern.
std::string pattern_list_text();
void print_pattern_list();

// The canonical name, or the error that lists every name.
Result<std::string> parse_swarm_pattern(std::string_view option);
// Whole seconds, at least 1: a number, or a number with s, m or h.
Result<std::uint64_t> parse_swarm_timeout(std::string_view option);

std::vector<std::string> swarm_worker_names(std::string_view pattern, std::uint64_t teams,
                                            std::string_view run_id);
// The name without its last two "-" parts ("swarm-team-3-123-456" -> "swarm-team-3").
std::string short_worker_name(std::string_view name);

// `index` counts from 0; `previous` is the result of the stage before.
std::string team_prompt(std::string_view pattern, std::string_view task, std::uint64_t index,
                        std::uint64_t teams, const std::optional<std::string>& previous);

// Lines as swarm reads them: split after each "\n", which goes with the "\r"
// before it; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace atb::swarm
