/*
 * Keeps a restart entry per agent name and moves it through a cycle: a decision stamps the entry,
 * the due list picks it up once its delays have passed, and a recorded success or failure clears
 * or renews the stamp. The presence of last_restart_at is the state that links these steps. The
 * statistics table is separate, and nothing here updates one table from the other, so callers must
 * report to both.
 */
#include "broker/loop_state/restart.hpp"

#include <fmt/format.h>

namespace atb::runtime {

namespace {

// Floor for the wait after a failed attempt. With a cooldown of 0 the entry would otherwise be due
// again at once.
constexpr std::chrono::milliseconds kFailedRestartHold{1000};

std::chrono::milliseconds cooldown_of(const types::RestartPolicy& policy) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(policy.cooldown_ms));
}

// Every condition but the elapsed delay.
bool policy_allows(const RestartState& entry) {
  // The failure test uses <= because decide_restart has already counted the worker's end. With a
  // limit of 3, a count of 3 still passes and 4 does not. An entry without a stamp is refused,
  // since no decision is outstanding for it.
  return entry.last_restart_at.has_value() && entry.policy.enabled &&
         entry.restart_count < entry.policy.max_restarts &&
         entry.consecutive_failures <= entry.policy.max_consecutive_failures;
}

}  // namespace

void remember_restart_state(RestartStates& entries, const std::string& name, RestartSpawnInputs inputs,
                            bool skip_trellan_prompt, types::RestartPolicy policy) {
  inputs.spawn.agent_token.reset();
  RestartState entry;
  entry.inputs = std::move(inputs);
  entry.skip_trellan_prompt = skip_trellan_prompt;
  entry.policy = policy;
  entries.insert_or_assign(name, std::move(entry));
}

void forget_restart_state(RestartStates& entries, std::string_view name) {
  auto it = entries.find(std::string(name));
  if (it != entries.end()) entries.erase(it);
}

// Counts the ending as a failure and stamps the entry before testing the limits, so a refusal for
// a limit also leaves its mark. A disabled policy returns earlier and changes nothing. Call this
// once per ended worker, because a second call adds another failure and restarts the cooldown.
RestartDecision decide_restart(RestartStates& entries, std::string_view name, RestartClock::time_point now) {
  auto it = entries.find(std::string(name));
  if (it == entries.end()) return NoRestartEntry{};
  auto& entry = it->second;
  if (!entry.policy.enabled) return RestartRefused{"restart policy disabled"};
  entry.consecutive_failures += 1;
  entry.last_restart_at = now;
  // A new decision drops the hold of an earlier failed attempt, leaving just the cooldown.
  entry.retry_not_before.reset();
  if (entry.restart_count >= entry.policy.max_restarts)
    return RestartRefused{fmt::format("exceeded max restarts ({})", entry.policy.max_restarts)};
  if (entry.consecutive_failures > entry.policy.max_consecutive_failures)
    return RestartRefused{
        fmt::format("exceeded max consecutive failures ({})", entry.policy.max_consecutive_failures)};
  return RestartAfter{cooldown_of(entry.policy)};
}

std::vector<DueRestart> collect_due_restarts(const RestartStates& entries, RestartClock::time_point now) {
  std::vector<DueRestart> due;
  for (const auto& [name, entry] : entries) {
    if (!policy_allows(entry)) continue;
    // An instant earlier than the stamp counts as no time elapsed.
    auto elapsed =
        now > *entry.last_restart_at ? now - *entry.last_restart_at : RestartClock::duration::zero();
    if (elapsed < cooldown_of(entry.policy)) continue;
    if (entry.retry_not_before && now < *entry.retry_not_before) continue;
    // The inputs are copied and the entry stays as it was, so the same restart is returned on
    // every later call until its outcome is recorded. The attempt number is 1 while restart_count
    // is 0, and failed tries do not raise it.
    due.push_back(DueRestart{name, entry.inputs, entry.skip_trellan_prompt, entry.restart_count + 1});
  }
  return due;
}

void record_restart_success(RestartStates& entries, std::string_view name) {
  auto it = entries.find(std::string(name));
  if (it == entries.end()) return;
  // Successes alone use up max_restarts. Clearing the failure count means an agent that restarts
  // well but keeps crashing is stopped by max_restarts, not by the consecutive limit.
  it->second.restart_count += 1;
  it->second.consecutive_failures = 0;
  // Without the stamp the entry is no longer due or awaiting a restart.
  it->second.last_restart_at.reset();
  it->second.retry_not_before.reset();
}

std::optional<std::string> record_restart_failure(RestartStates& entries, std::string_view name,
                                                  RestartClock::time_point now, bool counted) {
  auto it = entries.find(std::string(name));
  if (it == entries.end()) return std::nullopt;
  auto& entry = it->second;
  entry.last_restart_at = now;
  // A cooldown of 200 ms waits 1000 ms here, while one of 5000 ms keeps its 5000. Uncounted
  // failures are held back too.
  entry.retry_not_before = now + std::max(cooldown_of(entry.policy), kFailedRestartHold);
  if (!counted) return std::nullopt;
  entry.consecutive_failures += 1;
  // With a limit of 3, the decision made the count 1, so two counted failures bring it to 3 and
  // the third returns the refusal. From then on policy_allows rejects the entry as well.
  if (entry.consecutive_failures > entry.policy.max_consecutive_failures)
    return fmt::format("exceeded max consecutive failures ({})", entry.policy.max_consecutive_failures);
  return std::nullopt;
}

std::uint32_t restart_count_of(const RestartStates& entries, std::string_view name) {
  auto it = entries.find(std::string(name));
  return it == entries.end() ? 0 : it->second.restart_count;
}

bool awaits_restart(const RestartStates& entries, std::string_view name) {
  auto it = entries.find(std::string(name));
  return it != entries.end() && policy_allows(it->second);
}

bool restarts_when_ended(const RestartStates& entries, std::string_view name) {
  auto it = entries.find(std::string(name));
  if (it == entries.end()) return false;
  const auto& entry = it->second;
  // A stamp means this ending has already been counted, so adding one more below would count it
  // twice.
  if (entry.last_restart_at) return policy_allows(entry);
  return entry.policy.enabled && entry.restart_count < entry.policy.max_restarts &&
         entry.consecutive_failures + 1 <= entry.policy.max_consecutive_failures;
}

// ---- per-agent statistics ----

void stats_on_spawned(AgentStatsTable& stats, const std::string& name) {
  // Indexing creates a zeroed row for a name not seen before, as in the other statistics
  // functions.
  auto& entry = stats.entries[name];
  entry.spawns += 1;
  entry.status = AgentLifecycle::Running;
}

void stats_on_restart_scheduled(AgentStatsTable& stats, const std::string& name) {
  auto& entry = stats.entries[name];
  entry.crashes += 1;
  entry.status = AgentLifecycle::Restarting;
}

void stats_on_permanently_dead(AgentStatsTable& stats, const std::string& name) {
  stats.entries[name].status = AgentLifecycle::PermanentlyDead;
}

void stats_on_restarted(AgentStatsTable& stats, const std::string& name, RestartClock::time_point now) {
  auto& entry = stats.entries[name];
  // A restart leaves spawns alone, so the two totals stay distinct.
  entry.restarts += 1;
  entry.status = AgentLifecycle::Running;
  entry.last_restart_at = now;
}

void upsert_agent_stats(AgentStatsTable& stats, const std::string& name) {
  // The row is kept after a release, so its counts still enter the totals.
  auto& entry = stats.entries[name];
  entry.releases += 1;
  entry.status = AgentLifecycle::Released;
}

protocol::BrokerStats broker_stats_totals(const AgentStatsTable& stats, std::uint64_t worker_count,
                                          RestartClock::time_point now) {
  protocol::BrokerStats totals;
  for (const auto& [name, entry] : stats.entries) {
    totals.total_agents_spawned += entry.spawns;
    totals.total_crashes += entry.crashes;
    totals.total_restarts += entry.restarts;
  }
  totals.active_agents = worker_count;
  // Clamped at zero, since a negative span would turn into a huge unsigned uptime. Part seconds
  // are dropped: 1.9 s gives 1.
  auto elapsed = now > stats.created_at ? now - stats.created_at : RestartClock::duration::zero();
  totals.uptime_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  return totals;
}

}  // namespace atb::runtime
