#include "broker/swarm/pattern_run.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "broker/swarm/patterns.hpp"
#include "broker/swarm/results.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/unicode.hpp"

namespace atb::swarm {

namespace {

using nlohmann::json;
constexpr std::chrono::seconds kProgressEvery{15};

std::optional<std::string> string_member(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The state of one wait; everything but the results is dropped at its end.
struct WaitState {
  std::set<std::string> pending;
  TeamResults results;
  TeamFailures failed;
  std::map<std::string, std::string> output;
  std::map<std::string, std::string> worker_errors;  // the last one each worker reported
  TeamLines last_line;
  TeamLines last_reported;

  void complete(const std::string& name, std::string_view how, std::string result) {
    pending.erase(name);
    notify_team_done(record_team_completion(name, how, result, pending.size()));
    results[name] = std::move(result);
  }

  void fail(const std::string& name, TeamFailure failure) {
    pending.erase(name);
    notify_team_done(fmt::format("[swarm] {} failed: {}", short_worker_name(name), failure.message));
    failed[name] = std::move(failure);
  }

  // The agent ended without writing anything: it never ran, and its
  // worker's error (or how it ended) says why.
  void fail_unstarted(const std::string& name, const json& event, const std::string& kind) {
    if (auto it = worker_errors.find(name); it != worker_errors.end()) {
      fail(name, {"agent_failed", it->second});
      return;
    }
    std::string how = kind;
    if (auto code = event.find("code"); code != event.end() && code->is_number_integer())
      how += fmt::format(", code {}", code->get<std::int64_t>());
    if (auto signal = event.find("signal"); signal != event.end() && !signal->is_null())
      how += ", signal " + (signal->is_string() ? signal->get<std::string>() : signal->dump());
    fail(name, {"agent_failed", fmt::format("agent exited before any output ({})", how)});
  }

  // How an exit event says the agent ended badly: a non-zero code or a
  // signal; nothing for code 0 or when the event does not say.
  static std::optional<std::string> bad_end(const json& event) {
    if (auto code = event.find("code"); code != event.end() && code->is_number_integer()) {
      bool zero = code->is_number_unsigned() ? code->get<std::uint64_t>() == 0 : code->get<std::int64_t>() == 0;
      if (!zero) return fmt::format("exited with code {}", code->dump());
    }
    if (auto signal = event.find("signal"); signal != event.end() && !signal->is_null()) {
      std::string name = signal->is_string() ? signal->get<std::string>() : signal->dump();
      if (!unicode::is_blank(name)) return fmt::format("ended by signal {}", name);
    }
    return std::nullopt;
  }

  // The child broker has gone: nothing pending can finish any more.
  void fail_pending(const std::string& why) {
    while (!pending.empty()) {
      const std::string name = *pending.begin();  // `fail` erases it from `pending`
      fail(name, {"broker_failed", why});
    }
  }

  std::string take_output(const std::string& name) {
    auto it = output.find(name);
    if (it == output.end()) return "";
    std::string text = std::move(it->second);
    output.erase(it);
    return text;
  }

  void handle(const json& event) {
    auto kind = string_member(event, "kind");
    if (!kind) return;
    auto name = string_member(event, "name");
    auto shown = [&] { return name ? short_worker_name(*name) : std::string("?"); };
    if (*kind == "agent_spawned") {
      notify_team_done(
          fmt::format("[swarm] {} spawned (cli={})", shown(), string_member(event, "cli").value_or("?")));
    } else if (*kind == "worker_ready") {
      notify_team_done(fmt::format("[swarm] {} is running", shown()));
    } else if (*kind == "worker_error") {
      auto it = event.find("error");
      std::string error =
          it == event.end() ? "unknown error" : it->dump(-1, ' ', false, json::error_handler_t::replace);
      notify_team_done(fmt::format("[swarm] {} ERROR: {}", shown(), error));
      if (name && it != event.end())
        worker_errors[*name] = it->is_string() ? it->get<std::string>() : std::move(error);
    } else if (*kind == "worker_stream") {
      std::string n = name.value_or("");
      if (!pending.count(n)) return;
      std::string chunk = strip_ansi_escapes(string_member(event, "chunk").value_or(""));
      output[n] += chunk;
      record_last_meaningful_line(last_line, n, chunk);
      if (auto result = result_from_agent_text(chunk)) complete(n, "stream", std::move(*result));
    } else if (*kind == "trellan_inbound") {
      if (auto found = inbound_message_text(event, pending))
        complete(found->first, "trellan", std::move(found->second));
    } else if (*kind == "agent_idle") {
      if (!name || !pending.count(*name)) return;
      std::uint64_t secs = 0;
      if (auto it = event.find("idle_secs"); it != event.end() && it->is_number_unsigned())
        secs = it->get<std::uint64_t>();
      notify_team_done(fmt::format("[swarm] {} idle for {}s \u2014 treating as completed", shown(), secs));
      std::string text = take_output(*name);
      auto result = result_from_agent_text(text);
      complete(*name, "idle", result ? std::move(*result) : team_output_tail(text));
    } else if (*kind == "agent_exit" || *kind == "agent_exited" || *kind == "agent_released") {
      if (!name || !pending.count(*name)) return;
      std::string last = strip_ansi_escapes(string_member(event, "last_output").value_or(""));
      std::string streamed = take_output(*name);
      const std::string& text = last.empty() ? streamed : last;
      auto result = result_from_agent_text(text);
      if (result) {
        complete(*name, *kind, std::move(*result));
        return;
      }
      if (text.empty()) {
        fail_unstarted(*name, event, *kind);
        return;
      }
      // What a crashed agent printed (its banner, say) is no result.
      if (auto how = bad_end(event)) {
        fail(*name, {"agent_failed", fmt::format("agent {} without a result", *how)});
        return;
      }
      complete(*name, *kind, team_output_tail(text));
    }
  }
};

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
  WaitState state;
  state.pending = std::move(pending_teams);
  auto report_due_ticks = [&] {
    while (SwarmClock::now() >= next_tick) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(SwarmClock::now() - start).count();
      if (auto line = team_status_line(state.last_line, state.last_reported,
                                       static_cast<std::uint64_t>(elapsed), state.pending))
        notify_team_done(*line);
      next_tick += kProgressEvery;
    }
  };
  for (;;) {
    if (state.pending.empty()) break;
    auto now = SwarmClock::now();
    if (now >= deadline) break;
    ATB_TRY(ChildBroker::EventWait w, broker.wait_event(std::min(deadline, next_tick)));
    // Swarm is stopping: the run ends by its signal, not by these teams.
    if (w.end == ChildBroker::WaitEnd::Stopped) break;
    if (w.end == ChildBroker::WaitEnd::Ended) {
      state.fail_pending(broker.end_text());
      break;
    }
    if (w.end == ChildBroker::WaitEnd::TimedOut) {
      if (SwarmClock::now() >= deadline) break;
      report_due_ticks();
      continue;
    }
    state.handle(w.payload);
    report_due_ticks();
  }
  return TeamWait{std::move(state.results), std::move(state.failed)};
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
      spawned.push_back(name);
    }
    notify_team_done(fmt::format("[swarm] all {} workers spawned, waiting for results...", n));
    ATB_TRY(TeamWait wait,
            run_swarm_pattern(in.deadline, broker, {in.worker_names.begin(), in.worker_names.end()}));
    out.results = std::move(wait.results);
    out.failed = std::move(wait.failed);
    for (const auto& name : in.worker_names)
      if (!out.results.count(name) && !out.failed.count(name)) out.timed_out.push_back(name);
    return out;
  }
  std::optional<std::string> previous;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string& name = in.worker_names[i];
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
      notify_team_done(fmt::format("[swarm] {} timed out", name));
      time_out_rest();
      break;
    }
    notify_team_done(fmt::format("[swarm] {} completed ({} chars)", name, it->second.size()));
    previous = it->second;
    out.results[name] = std::move(it->second);
  }
  return out;
}

}  // namespace atb::swarm
