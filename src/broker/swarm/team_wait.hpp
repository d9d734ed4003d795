#pragma once
// What one wait knows about its teams, and how each broker event moves a
// team on: to a result, to a failure, or on waiting. Owned by the one call
// of `run_swarm_pattern` that made it; nothing in it is shared.
//
// A team's task counts as taken once a delivery to its agent is
// acknowledged; before that an idle report says only that the agent has not
// started on it. An agent that ends without a result marker is judged by how
// it ended: a report of the end without the exit status waits, for a bounded
// time, for the report that carries it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "broker/swarm/report.hpp"
#include "broker/swarm/results.hpp"

namespace atb::swarm {

using SwarmClock = std::chrono::steady_clock;
using TeamResults = std::map<std::string, std::string>;
using TeamFailures = std::map<std::string, TeamFailure>;

// How long an end without its exit status waits for the status.
inline constexpr std::chrono::seconds kExitStatusWait{15};
// The broker reports an agent ready within this time of its start, unless a
// dialog holds it (which it reports too): one not ready after it never will be.
inline constexpr std::chrono::seconds kReadyAllowance{30};

class TeamWaitState {
 public:
  TeamWaitState(std::set<std::string> pending, SwarmClock::time_point start);

  void handle(const nlohmann::json& event, SwarmClock::time_point now);
  // When the first team whose end waits for its exit status is judged without it.
  std::optional<SwarmClock::time_point> next_due() const;
  void judge_overdue(SwarmClock::time_point now);
  // At the deadline: a team whose agent ended, or never became ready in the
  // allowance, failed; the others are still pending and time out.
  void at_deadline(SwarmClock::time_point now);
  // The child broker has gone: nothing pending can finish any more.
  void fail_pending(const std::string& why);

  const std::set<std::string>& pending() const { return pending_; }
  TeamResults take_results() { return std::move(results_); }
  TeamFailures take_failed() { return std::move(failed_); }
  // The progress report's line, or nothing when no team is pending.
  std::optional<std::string> status_line(std::uint64_t elapsed_secs);

 private:
  // How an agent's end was reported.
  enum class End { Clean, Bad, Unknown };
  struct EndStatus {
    End end = End::Unknown;
    std::string how;  // "exited with code 1", "ended by signal SIGKILL"
  };
  struct Ending {
    std::string last_output;  // escapes removed
    SwarmClock::time_point due;
  };

  static EndStatus status_of(const nlohmann::json& event);
  void complete(const std::string& name, std::string_view how, std::string result);
  void fail(const std::string& name, TeamFailure failure);
  void fail_unstarted(const std::string& name, const nlohmann::json& event, const std::string& kind);
  std::string take_output(const std::string& name);
  void on_idle(const std::string& name, const nlohmann::json& event);
  void on_end(const std::string& name, const nlohmann::json& event, const std::string& kind,
              SwarmClock::time_point now);
  // Judges an ended team by its text and how it ended.
  void judge(const std::string& name, const nlohmann::json& event, const std::string& kind,
             const std::string& last_output, const EndStatus& status);

  SwarmClock::time_point start_;
  std::set<std::string> pending_;
  TeamResults results_;
  TeamFailures failed_;
  std::map<std::string, std::string> output_;
  std::map<std::string, std::string> worker_errors_;  // the last one each worker reported
  std::set<std::string> ready_;
  std::set<std::string> task_taken_;
  std::map<std::string, Ending> ending_;  // ended, waiting for the exit status
  TeamLines last_line_;
  TeamLines last_reported_;
};

}  // namespace atb::swarm
