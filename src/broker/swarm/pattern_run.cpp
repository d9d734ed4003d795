/*
 * Runs the teams against one shared deadline and sorts them into results, failures and time-outs.
 * run_team_phase spawns agents through the child broker and passes their names to
 * run_swarm_pattern, which alternates between waiting for a broker event and letting TeamWaitState
 * judge it. Every pattern but "pipeline" spawns its teams first and waits once; a pipeline waits
 * after each spawn, because a stage's result goes into the next stage's prompt. Progress lines go
 * to standard error, apart from the report on standard output.
 */
#include "broker/swarm/pattern_run.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "broker/swarm/patterns.hpp"
#include "broker/swarm/results.hpp"
#include "broker/swarm/team_wait.hpp"

namespace atb::swarm {

namespace {

constexpr std::chrono::seconds kProgressEvery{15};

}  // namespace

void notify_team_done(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<TeamWait> run_swarm_pattern(SwarmClock::time_point deadline, ChildBroker& broker,
                                   std::set<std::string> pending_teams) {
  const auto start = SwarmClock::now();
  // The first tick is taken at once; reports follow every 15 s.
  auto next_tick = start + kProgressEvery;
  TeamWaitState state(std::move(pending_teams), start);
  bool stopped = false;
  // Catches up on missed ticks: a wait that returns at 46 s with the tick for 15 s still open goes
  // round three times (15, 30, 45), passing the real 46 s each time.
  auto report_due_ticks = [&] {
    while (SwarmClock::now() >= next_tick) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(SwarmClock::now() - start).count();
      if (auto line = state.status_line(static_cast<std::uint64_t>(elapsed))) notify_team_done(*line);
      next_tick += kProgressEvery;
    }
  };
  for (;;) {
    if (state.pending().empty()) break;
    auto now = SwarmClock::now();
    // Comes before the deadline check, and may settle the last pending teams; hence the second
    // look at pending().
    state.judge_overdue(now);
    if (state.pending().empty()) break;
    if (now >= deadline) {
      state.at_deadline(now);
      break;
    }
    // Sleeps until the earliest of deadline, next tick and the state's own due time, so that none
    // of them is noticed late when the broker is silent.
    auto until = std::min(deadline, next_tick);
    if (auto due = state.next_due()) until = std::min(until, *due);
    ATB_TRY(ChildBroker::EventWait w, broker.wait_event(until));
    // Swarm is stopping: the run ends by its signal, not by these teams.
    if (w.end == ChildBroker::WaitEnd::Stopped) {
      stopped = true;
      break;
    }
    if (w.end == ChildBroker::WaitEnd::Ended) {
      state.fail_pending(broker.end_text());
      break;
    }
    // Takes a fresh time, since `now` dates from before the wait.
    if (w.end == ChildBroker::WaitEnd::Event) state.handle(w.payload, SwarmClock::now());
    // Runs after events too, so a steady stream of them cannot hold back the progress lines.
    report_due_ticks();
  }
  return TeamWait{state.take_results(), state.take_failed(), stopped};
}

Result<TeamPhaseOutcome> run_team_phase(const TeamPhaseInput& in, ChildBroker& broker,
                                        std::vector<std::string>& spawned) {
  TeamPhaseOutcome out;
  const auto n = static_cast<std::uint64_t>(in.worker_names.size());
  if (in.pattern != "pipeline") {
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::string& name = in.worker_names[i];
      std::string prompt = team_prompt(in.pattern, in.task, i, n, std::nullopt);
      notify_team_done(fmt::format("[swarm] spawning team {}/{}: {}", i + 1, n, name));
      auto r = broker.spawn_agent(name, in.cli, in.project_dir, prompt);
      if (!r.ok()) return std::move(r).error().context(fmt::format("failed to spawn worker {}", name));
      // Recorded at once, so a later failed spawn still leaves the caller the names already
      // started.
      spawned.push_back(name);
    }
    notify_team_done(fmt::format("[swarm] all {} workers spawned, waiting for results...", n));
    ATB_TRY(TeamWait wait,
            run_swarm_pattern(in.deadline, broker, {in.worker_names.begin(), in.worker_names.end()}));
    out.results = std::move(wait.results);
    out.failed = std::move(wait.failed);
    // Timed out is what remains: a worker in neither map, also when the wait was stopped early.
    // Walking worker_names keeps worker order.
    for (const auto& name : in.worker_names)
      if (!out.results.count(name) && !out.failed.count(name)) out.timed_out.push_back(name);
    return out;
  }
  std::optional<std::string> previous;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string& name = in.worker_names[i];
    // Counts from the current stage: with four workers and i = 2, the third and fourth are listed.
    auto time_out_rest = [&] {
      for (std::uint64_t j = i; j < n; ++j) out.timed_out.push_back(in.worker_names[j]);
    };
    if (SwarmClock::now() >= in.deadline) {
      time_out_rest();
      break;
    }
    std::string prompt = team_prompt(in.pattern, in.task, i, n, previous);
    notify_team_done(fmt::format("[swarm] spawning stage {}/{}: {}", i + 1, n, name));
    auto r = broker.spawn_agent(name, in.cli, in.project_dir, prompt);
    if (!r.ok()) return std::move(r).error().context(fmt::format("failed to spawn worker {}", name));
    spawned.push_back(name);
    notify_team_done(fmt::format("[swarm] waiting for {} to complete...", name));
    ATB_TRY(TeamWait wait, run_swarm_pattern(in.deadline, broker, {name}));
    if (auto failed = wait.failed.find(name); failed != wait.failed.end()) {
      // Later stages build on this one: they do not run.
      out.failed[name] = failed->second;
      for (std::uint64_t j = i + 1; j < n; ++j)
        out.failed[in.worker_names[j]] = {"not_run", fmt::format("not run: stage {} failed", name)};
      break;
    }
    TeamResults& stage = wait.results;
    auto it = stage.find(name);
    if (it == stage.end()) {
      notify_team_done(fmt::format("[swarm] {} {}", name, wait.stopped ? "stopped" : "timed out"));
      time_out_rest();
      break;
    }
    notify_team_done(fmt::format("[swarm] {} completed ({} chars)", name, it->second.size()));
    // Copied here because the next line moves the text away; the size above is read before that
    // too.
    previous = it->second;
    out.results[name] = std::move(it->second);
  }
  return out;
}

}  // namespace atb::swarm
