/*
 * Turns the outcome of a run into the report and prints it. make_swarm_report derives status,
 * summary, winner and continuation from three counts: teams with a result, teams that failed and
 * teams that ran out of time. It relies on the caller to put a team in only one of those lists,
 * since each list adds its own entries to the report. build_swarm_report renders the whole text
 * before it writes, so an exception on the way leaves standard output untouched.
 */
#include "broker/swarm/report.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace atb::swarm {

std::string report_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day between 0 and 24 hours even for moments
  // before 1970. The clock counts from the Unix epoch in UTC, hence the "Z".
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

protocol::SwarmReport make_swarm_report(const SwarmRunOutcome& outcome, const std::string& run_id,
                                        std::chrono::system_clock::time_point started_at,
                                        std::chrono::system_clock::time_point finished_at) {
  protocol::SwarmReport r;
  r.run_id = run_id;
  r.mode = "sync";
  r.pattern = outcome.pattern;
  r.started_at = report_time_text(started_at);
  r.finished_at = report_time_text(finished_at);
  std::uint64_t used = 0;
  for (const auto& [name, text] : outcome.results) {
    r.results.push_back(protocol::swarm_unit_result(name, text));
    // Adds up the output tokens of the entries just built; the sum is reported below as the used
    // part of the budget.
    used += r.results.back().tokens.output;
  }
  for (const auto& [name, failure] : outcome.failed)
    r.errors.push_back(protocol::swarm_failure_error(name, failure.code, failure.message));
  for (const auto& name : outcome.timed_out) r.errors.push_back(protocol::swarm_timeout_error(name));
  const size_t done = outcome.results.size();
  const size_t late = outcome.timed_out.size();
  const size_t failed = outcome.failed.size();
  // Any late or failed team rules out "completed". Three results and one time-out give "partial";
  // no result and one time-out give "failed".
  r.status = late == 0 && failed == 0 ? "completed" : done > 0 ? "partial" : "failed";
  // The teams that failed are named apart from those that ran out of time.
  std::string missing;
  // Filled only when a team failed: two failed and one late give "2 team(s) failed; 1 team(s)
  // timed out". With late teams alone it stays empty, and the summary has its own wording for
  // them.
  if (failed > 0) missing = fmt::format("{} team(s) failed", failed);
  if (failed > 0 && late > 0) missing += fmt::format("; {} team(s) timed out", late);
  if (done == 0 && failed == 0) {
    r.summary = fmt::format("No team produced a result before timeout ({}s).", outcome.timeout_secs);
  } else if (done == 0) {
    r.summary = fmt::format("No team produced a result; {}.", missing);
  } else if (failed > 0) {
    r.summary = fmt::format("Collected {} result(s); {}.", done, missing);
  } else if (late > 0) {
    r.summary = fmt::format("Collected {} result(s); {} team(s) timed out.", done, late);
  } else {
    r.summary = fmt::format("Collected {} result(s) from {} team(s) using {} pattern.", done, outcome.teams,
                            outcome.pattern);
  }
  // The check on `done` guards the read of results[0] below.
  if (outcome.pattern == "competitive" && done > 0) {
    size_t best = 0;
    // Lengths are taken after trimming, so blank padding cannot win.
    size_t best_len = unicode::trim(outcome.results[0].second).size();
    for (size_t i = 1; i < done; ++i) {
      size_t len = unicode::trim(outcome.results[i].second).size();
      // With ">=" a tie goes to the later team: lengths 5, 9, 9 choose the third. As results are
      // sorted by worker name, the choice doesn't depend on who finished first.
      if (len >= best_len) {
        best = i;
        best_len = len;
      }
    }
    r.winner = outcome.results[best].first;
    r.rationale = fmt::format("Selected '{}' as winner using longest completed output heuristic ({} chars).",
                              *r.winner, best_len);
  }
  // A longer time limit helps only teams that ran out of it.
  if (r.status == "partial" && late > 0)
    r.continuation = protocol::SwarmContinuation{protocol::swarm_continuation_hint(outcome.timeout_secs)};
  r.governance = protocol::SwarmGovernance{0, protocol::SwarmBudget{used, protocol::kSwarmBudgetLimit}};
  // Solutions repeat the teams in fixed groups: results, then failures, then time-outs, whatever
  // their worker numbers.
  for (const auto& [name, text] : outcome.results)
    r.solutions.push_back(protocol::swarm_team_result(name, text));
  for (const auto& [name, failure] : outcome.failed) r.solutions.push_back(protocol::swarm_team_failed(name));
  for (const auto& name : outcome.timed_out) r.solutions.push_back(protocol::swarm_team_timed_out(name));
  return r;
}

Result<void> build_swarm_report(const SwarmRunOutcome& outcome, const std::string& run_id,
                                std::chrono::system_clock::time_point started_at,
                                std::chrono::system_clock::time_point finished_at) {
  std::string text;
  try {
    text = protocol::swarm_report_text(make_swarm_report(outcome, run_id, started_at, finished_at)) + "\n";
  } catch (const std::exception& e) {
    // Exceptions stop here and become an Error, in keeping with the Result return type.
    return Error(e.what());
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return ok();
}

}  // namespace atb::swarm
