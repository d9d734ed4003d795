#pragma once
// Restart bookkeeping and per-agent statistics. Both tables live in the
// loop state and are changed only by the main loop: the spawn path stores
// an entry for an agent with a restart policy, the release paths drop it,
// and the maintenance tick decides, selects and records restarts.
// Every function takes the current instant, so tests choose the clock.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/protocol/value_fields.hpp"
#include "broker/types/restart_policy.hpp"
#include "broker/worker/worker_registry.hpp"

namespace atb::runtime {

using RestartClock = std::chrono::steady_clock;

// What starts the agent again exactly as its first spawn did. The agent
// token of `spawn` is not kept: a restart registers the agent anew.
struct RestartSpawnInputs {
  worker::SpawnInputs spawn;
  std::optional<std::string> initial_task;
};

struct RestartState {
  RestartSpawnInputs inputs;
  bool skip_trellan_prompt = false;
  types::RestartPolicy policy;
  // When the last restart decision (or failed restart) was taken; absent
  // while the agent runs.
  std::optional<RestartClock::time_point> last_restart_at;
  // A failed restart holds the entry back until then.
  std::optional<RestartClock::time_point> retry_not_before;
  std::uint32_t restart_count = 0;
  std::uint32_t consecutive_failures = 0;
};
using RestartStates = std::map<std::string, RestartState>;

struct DueRestart {
  std::string name;
  RestartSpawnInputs inputs;
  bool skip_trellan_prompt = false;
  std::uint32_t attempt = 0;
};

// The three outcomes of a decision after an agent's worker ended.
struct NoRestartEntry {};
struct RestartRefused {
  std::string reason;
};
struct RestartAfter {
  std::chrono::milliseconds delay;
};
using RestartDecision = std::variant<NoRestartEntry, RestartRefused, RestartAfter>;

// Stores a fresh entry under `name` (counts 0), replacing an older one.
void remember_restart_state(RestartStates& entries, const std::string& name, RestartSpawnInputs inputs,
                            bool skip_trellan_prompt, types::RestartPolicy policy);
// Drops the entry; nothing when there is none.
void forget_restart_state(RestartStates& entries, std::string_view name);

RestartDecision decide_restart(RestartStates& entries, std::string_view name, RestartClock::time_point now);
// The entries whose delay has passed, in the map's order; entries unchanged.
std::vector<DueRestart> collect_due_restarts(const RestartStates& entries, RestartClock::time_point now);
void record_restart_success(RestartStates& entries, std::string_view name);
// A restart attempt that failed: the entry waits its cooldown (at least 1 s)
// before the next try. `counted` failures add to the consecutive count; the
// refusal text when that passes the policy's limit.
std::optional<std::string> record_restart_failure(RestartStates& entries, std::string_view name,
                                                  RestartClock::time_point now, bool counted);
std::uint32_t restart_count_of(const RestartStates& entries, std::string_view name);
// A decision was taken and the policy still allows the restart: the agent
// has no worker now but will have one again.
bool awaits_restart(const RestartStates& entries, std::string_view name);
// The agent's worker has ended and no decision is taken yet: the policy
// will restart it (the same conditions `decide_restart` checks).
bool restarts_when_ended(const RestartStates& entries, std::string_view name);

// ---- per-agent statistics ----

enum class AgentLifecycle : std::uint8_t { Running = 0, Restarting = 1, PermanentlyDead = 2, Released = 3 };

struct AgentStats {
  std::uint32_t spawns = 0;
  std::uint32_t crashes = 0;
  std::uint32_t restarts = 0;
  std::uint32_t releases = 0;
  std::optional<RestartClock::time_point> last_restart_at;
  AgentLifecycle status = AgentLifecycle::Running;
};

struct AgentStatsTable {
  std::map<std::string, AgentStats> entries;
  RestartClock::time_point created_at = RestartClock::now();
};

// Every successful spawn of the agent (local or from the service).
void stats_on_spawned(AgentStatsTable& stats, const std::string& name);
void stats_on_restart_scheduled(AgentStatsTable& stats, const std::string& name);
void stats_on_permanently_dead(AgentStatsTable& stats, const std::string& name);
void stats_on_restarted(AgentStatsTable& stats, const std::string& name, RestartClock::time_point now);
// Records a release of the agent.
void upsert_agent_stats(AgentStatsTable& stats, const std::string& name);

protocol::BrokerStats broker_stats_totals(const AgentStatsTable& stats, std::uint64_t worker_count,
                                          RestartClock::time_point now);

}  // namespace atb::runtime
