/*
 * Builds the entries of a swarm report from team outputs and failures, and serializes the finished
 * report and telemetry captures through their json_record descriptions. The entry builders use
 * positional initialization, so reordering the members of those structs would silently put values
 * in the wrong fields.
 */
#include "broker/protocol/swarm_report.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "json/json.hpp"

namespace atb::protocol {

std::string swarm_report_text(const SwarmReport& report) {
  return json::to_json_text_pretty(report);
}

std::uint64_t estimate_tokens(std::string_view output) {
  if (output.empty()) return 0;
  const std::uint64_t chars = unicode::char_count(output);
  // Short text still counts as one token: 3 characters give 1, 7 give 1 and 8 give 2.
  return chars < 4 ? 1 : chars / 4;
}

std::string swarm_continuation_hint(std::uint64_t timeout_secs) {
  return fmt::format("Re-run with a larger --timeout (current {}s) to collect all team outputs.",
                     timeout_secs);
}

SwarmUnitResult swarm_unit_result(std::string_view unit, std::string_view output) {
  // The unit name fills both unit_id and agent. Input tokens are reported as 0; only the output is
  // estimated.
  return {
      std::string(unit), std::string(unit), "completed", std::string(output), {0, estimate_tokens(output)}};
}

SwarmUnitError swarm_timeout_error(std::string_view team) {
  // The final true marks the error as retryable, in contrast to swarm_failure_error.
  return {std::string(team), "timeout", fmt::format("Team '{}' exceeded swarm timeout", team), true};
}

SwarmTeamResult swarm_team_result(std::string_view team, std::string_view output) {
  return {std::string(team), "completed", std::string(output)};
}

SwarmTeamResult swarm_team_timed_out(std::string_view team) {
  return {std::string(team), "timed_out", ""};
}

SwarmUnitError swarm_failure_error(std::string_view team, std::string_view code, std::string_view message) {
  return {std::string(team), std::string(code), std::string(message), false};
}

SwarmTeamResult swarm_team_failed(std::string_view team) {
  return {std::string(team), "failed", ""};
}

std::string telemetry_capture_body(const TelemetryCapture& capture) {
  return json::to_json_text_compact(capture);
}

}  // namespace atb::protocol
