#pragma once
// The swarm run report and the body of one usage-telemetry capture, written
// as JSON text with their keys in declaration order; and the report entries
// that swarm mode builds from what its teams returned.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace atb::protocol {

struct SwarmTokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  bool operator==(const SwarmTokenUsage&) const = default;
};

struct SwarmUnitResult {
  std::string unit_id;
  std::string agent;
  std::string status;
  std::string output;
  SwarmTokenUsage tokens;
  bool operator==(const SwarmUnitResult&) const = default;
};

struct SwarmUnitError {
  std::string unit_id;
  std::string code;
  std::string message;
  bool retryable = false;
  bool operator==(const SwarmUnitError&) const = default;
};

struct SwarmBudget {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  bool operator==(const SwarmBudget&) const = default;
};

struct SwarmGovernance {
  std::uint8_t depth = 0;
  SwarmBudget budgets;
  bool operator==(const SwarmGovernance&) const = default;
};

struct SwarmContinuation {
  std::string hint;
  bool operator==(const SwarmContinuation&) const = default;
};

struct SwarmTeamResult {
  std::string team;
  std::string status;
  std::string output;
  bool operator==(const SwarmTeamResult&) const = default;
};

struct SwarmReport {
  std::string run_id;
  std::string mode;
  std::string status;  // "completed", "partial" or "failed"
  std::string pattern;
  std::string started_at;
  std::string finished_at;
  std::optional<std::string> summary;  // null when absent
  std::vector<SwarmUnitResult> results;
  std::vector<SwarmUnitError> errors;
  std::optional<SwarmContinuation> continuation;  // left out when absent
  SwarmGovernance governance;
  std::optional<std::string> winner;     // left out when absent
  std::optional<std::string> rationale;  // left out when absent
  std::vector<SwarmTeamResult> solutions;
  bool operator==(const SwarmReport&) const = default;
};

constexpr auto json_record(const SwarmTokenUsage*) {
  using json::field;
  return json::record<SwarmTokenUsage>("SwarmTokenUsage", field("input", &SwarmTokenUsage::input),
                                       field("output", &SwarmTokenUsage::output));
}
constexpr auto json_record(const SwarmUnitResult*) {
  using json::field;
  return json::record<SwarmUnitResult>(
      "SwarmUnitResult", field("unitId", &SwarmUnitResult::unit_id), field("agent", &SwarmUnitResult::agent),
      field("status", &SwarmUnitResult::status), field("output", &SwarmUnitResult::output),
      field("tokens", &SwarmUnitResult::tokens));
}
constexpr auto json_record(const SwarmUnitError*) {
  using json::field;
  return json::record<SwarmUnitError>(
      "SwarmUnitError", field("unitId", &SwarmUnitError::unit_id), field("code", &SwarmUnitError::code),
      field("message", &SwarmUnitError::message), field("retryable", &SwarmUnitError::retryable));
}
constexpr auto json_record(const SwarmBudget*) {
  using json::field;
  return json::record<SwarmBudget>("SwarmBudget", field("used", &SwarmBudget::used),
                                   field("limit", &SwarmBudget::limit));
}
constexpr auto json_record(const SwarmGovernance*) {
  using json::field;
  return json::record<SwarmGovernance>("SwarmGovernance", field("depth", &SwarmGovernance::depth),
                                       field("budgets", &SwarmGovernance::budgets));
}
constexpr auto json_record(const SwarmContinuation*) {
  using json::field;
  return json::record<SwarmContinuation>("SwarmContinuation", field("hint", &SwarmContinuation::hint));
}
constexpr auto json_record(const SwarmTeamResult*) {
  using json::field;
  return json::record<SwarmTeamResult>("SwarmTeamResult", field("team", &SwarmTeamResult::team),
                                       field("status", &SwarmTeamResult::status),
                                       field("output", &SwarmTeamResult::output));
}
constexpr auto json_record(const SwarmReport*) {
  using json::field;
  return json::record<SwarmReport>(
      "SwarmReport", field("runId", &SwarmReport::run_id), field("mode", &SwarmReport::mode),
      field("status", &SwarmReport::status), field("pattern", &SwarmReport::pattern),
      field("startedAt", &SwarmReport::started_at), field("finishedAt", &SwarmReport::finished_at),
      field("summary", &SwarmReport::summary), field("results", &SwarmReport::results),
      field("errors", &SwarmReport::errors),
      field("continuation", &SwarmReport::continuation).omit_if_absent(),
      field("governance", &SwarmReport::governance), field("winner", &SwarmReport::winner).omit_if_absent(),
      field("rationale", &SwarmReport::rationale).omit_if_absent(),
      field("solutions", &SwarmReport::solutions));
}

// Pretty text without a final line break; the swarm command prints it and one "\n".
std::string swarm_report_text(const SwarmReport& report);

// Output length in characters divided by 4, rounded down, at least 1 when not empty.
std::uint64_t estimate_tokens(std::string_view output);
inline constexpr std::uint64_t kSwarmBudgetLimit = 120000;
// "Re-run with a larger --timeout (current <n>s) to collect all team outputs."
std::string swarm_continuation_hint(std::uint64_t timeout_secs);

// Report entries, in the order swarm mode gathered them.
SwarmUnitResult swarm_unit_result(std::string_view unit, std::string_view output);
SwarmUnitError swarm_timeout_error(std::string_view team);  // code "timeout", retryable
SwarmTeamResult swarm_team_result(std::string_view team, std::string_view output);
SwarmTeamResult swarm_team_timed_out(std::string_view team);
// A team that ended without a result of its own: not retryable.
SwarmUnitError swarm_failure_error(std::string_view team, std::string_view code, std::string_view message);
SwarmTeamResult swarm_team_failed(std::string_view team);

// The body of one telemetry capture request.
struct TelemetryCapture {
  std::string api_key;
  std::string event;
  std::string distinct_id;
  nlohmann::json properties = nlohmann::json::object();
  bool operator==(const TelemetryCapture&) const = default;
};

constexpr auto json_record(const TelemetryCapture*) {
  using json::field;
  return json::record<TelemetryCapture>("TelemetryCapture", field("api_key", &TelemetryCapture::api_key),
                                        field("event", &TelemetryCapture::event),
                                        field("distinct_id", &TelemetryCapture::distinct_id),
                                        field("properties", &TelemetryCapture::properties));
}

// Compact text; the properties come out in ascending key order.
std::string telemetry_capture_body(const TelemetryCapture& capture);

}  // namespace atb::protocol
