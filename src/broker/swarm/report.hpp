#pragma once
// The run report swarm prints on standard output.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "broker/protocol/swarm_report.hpp"
#include "common/error.hpp"

namespace atb::swarm {

// Why a team ended without a result: its agent never ran ("agent_failed"),
// the child broker itself went away ("broker_failed"), or an earlier
// pipeline stage failed ("not_run").
struct TeamFailure {
  std::string code;
  std::string message;
};

struct SwarmRunOutcome {
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> results;  // by worker name, byte order
  std::vector<std::string> timed_out;                        // in worker order
  std::uint64_t teams = 0;
  std::uint64_t timeout_secs = 0;
  std::vector<std::pair<std::string, TeamFailure>> failed;  // in worker order
};

// "2025-01-31T08:09:10.123Z".
std::string report_time_text(std::chrono::system_clock::time_point time);

protocol::SwarmReport make_swarm_report(const SwarmRunOutcome& outcome, const std::string& run_id,
                                        std::chrono::system_clock::time_point started_at,
                                        std::chrono::system_clock::time_point finished_at);
// Prints the report and "\n" on standard output.
Result<void> build_swarm_report(const SwarmRunOutcome& outcome, const std::string& run_id,
                                std::chrono::system_clock::time_point started_at,
                                std::chrono::system_clock::time_point finished_at);

}  // namespace atb::swarm
