#pragma once
// The phase in which the teams work: spawning them (all at once, or as
// pipeline stages one after another) and collecting their results from the
// child broker's events until the run's deadline.

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "broker/swarm/child_broker.hpp"
#include "broker/swarm/report.hpp"
#include "broker/swarm/team_wait.hpp"
#include "common/error.hpp"

namespace atb::swarm {

// How the teams of one wait ended; a team in neither map timed out, or
// was still waiting when swarm was stopped.
struct TeamWait {
  TeamResults results;
  // Agents that ended without a result or never took their task, and, once
  // the child broker has gone, every team still waiting.
  TeamFailures failed;
  bool stopped = false;
};

// Waits for the pending teams' results until the deadline, reporting
// progress every 15 s. Fails only on a read error of the child's output.
Result<TeamWait> run_swarm_pattern(SwarmClock::time_point deadline, ChildBroker& broker,
                                   std::set<std::string> pending_teams);

struct TeamPhaseInput {
  std::string pattern;
  std::string task;
  std::vector<std::string> worker_names;
  std::string cli;
  std::filesystem::path project_dir;
  SwarmClock::time_point deadline;
};

struct TeamPhaseOutcome {
  TeamResults results;
  std::vector<std::string> timed_out;
  TeamFailures failed;
};

// Every worker whose spawn succeeded is appended to `spawned`, also when the phase fails.
Result<TeamPhaseOutcome> run_team_phase(const TeamPhaseInput& input, ChildBroker& broker,
                                        std::vector<std::string>& spawned);

// Writes a progress line and "\n" to standard error.
void notify_team_done(const std::string& line);

}  // namespace atb::swarm
