/*
 * Builds a JSON object from a worker's handle, reading it without changing it. Absent optional
 * values become null rather than being left out, so the keys are the same for every worker.
 * Activity is given both as an age in milliseconds and as a UTC time, each derived from the same
 * steady-clock instant through a shared elapsed-time helper.
 */
#include "broker/worker/status_snapshot.hpp"

#include "broker/protocol/event_line.hpp"

namespace atb::worker {

namespace {

// An instant at or after now counts as zero, so the age is never negative and its cast to an
// unsigned number cannot wrap.
std::chrono::nanoseconds elapsed_since(SteadyClock::time_point instant) {
  auto now = SteadyClock::now();
  if (now <= instant) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - instant);
}

nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// A steady clock has no calendar date, so the age is subtracted from the system clock: 90 seconds
// old at 12:01:30 gives 12:00:00.
std::string instant_as_utc_text(SteadyClock::time_point instant) {
  auto elapsed = elapsed_since(instant);
  auto now = std::chrono::system_clock::now();
  return protocol::format_rfc3339_utc_z(
      now - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed));
}

nlohmann::json worker_status_snapshot(std::string_view name, const WorkerHandle& handle) {
  const auto& spec = handle.spec;
  nlohmann::json out = nlohmann::json::object();
  out["name"] = std::string(name);
  out["runtime"] = spec.runtime == types::AgentRuntime::Pty ? "pty" : "headless";
  out["provider"] = types::headless_provider_to_value(spec.provider);
  out["cli"] = opt(spec.cli);
  out["model"] = opt(spec.model);
  out["sessionId"] = opt(spec.session_id);
  out["team"] = opt(spec.team);
  out["channels"] = spec.channels;
  out["parent"] = opt(handle.parent);
  out["pid"] = handle.host_pid ? nlohmann::json(*handle.host_pid) : nlohmann::json(nullptr);
  auto worker_pid = handle.child.id();
  out["workerPid"] = worker_pid ? nlohmann::json(*worker_pid) : nlohmann::json(nullptr);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_since(handle.last_activity)).count();
  out["last_activity_ms"] = static_cast<std::uint64_t>(ms);
  out["last_activity_at"] = instant_as_utc_text(handle.last_activity);
  out["context_budget_pct"] =
      handle.context_budget_pct ? nlohmann::json(*handle.context_budget_pct) : nlohmann::json(nullptr);
  out["current_state"] = std::string(worker_activity_state_text(handle.current_state));
  out["waiting_on_dialog"] = opt(handle.blocked_dialog);
  return out;
}

}  // namespace atb::worker
