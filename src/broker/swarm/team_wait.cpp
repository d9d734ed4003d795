/*
 * Turns broker events about agents into steps for their teams: `handle` sorts events by kind, and
 * a team leaves `pending_` through `complete` or `fail`, which record its result or failure.
 * Streamed text gathers in `output_` until a chunk holds a result, the agent goes idle, or it ends
 * and `judge` weighs its text, error and exit status. An end whose status is still missing may be
 * parked in `ending_`, from where a later end report, `judge_overdue` or the deadline settles it.
 * A parked team stays in `pending_` the whole time. Callers pass in the current time, so due times
 * depend on what they give.
 */
#include "broker/swarm/team_wait.hpp"

#include <fmt/format.h>

#include "broker/swarm/pattern_run.hpp"
#include "broker/swarm/patterns.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/unicode.hpp"

namespace atb::swarm {

namespace {

using nlohmann::json;

// A member of the wrong type reads the same as a missing one, so callers need a single fallback.
// An empty string still counts as present.
std::optional<std::string> string_member(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

constexpr const char* kEndNotReported = "agent ended without a result, and how it ended was never reported";

// A string is used bare because `dump` would put quotes round it; a number 9 becomes "9".
std::string signal_text(const json& signal) {
  return signal.is_string() ? signal.get<std::string>() : signal.dump();
}

}  // namespace

TeamWaitState::TeamWaitState(std::set<std::string> pending, SwarmClock::time_point start)
    : start_(start), pending_(std::move(pending)) {}

// A nonzero code decides at once, whatever the signal says. Code 0 is clean only when no signal is
// given: code 0 with "SIGTERM" is Bad, and code 0 with a blank signal is Unknown.
TeamWaitState::EndStatus TeamWaitState::status_of(const json& event) {
  if (auto code = event.find("code"); code != event.end() && code->is_number_integer()) {
    bool zero = code->is_number_unsigned() ? code->get<std::uint64_t>() == 0 : code->get<std::int64_t>() == 0;
    if (!zero) return {End::Bad, fmt::format("exited with code {}", code->dump())};
    if (auto signal = event.find("signal"); signal == event.end() || signal->is_null()) return {End::Clean, ""};
  }
  if (auto signal = event.find("signal"); signal != event.end() && !signal->is_null()) {
    std::string name = signal_text(*signal);
    if (!unicode::is_blank(name)) return {End::Bad, fmt::format("ended by signal {}", name)};
  }
  return {End::Unknown, ""};
}

// `name` must not refer to a key inside `pending_` or `ending_`, since both entries are erased
// before its last use. The erase comes before the count is taken, so with three teams pending the
// completion is recorded with 2 left. `result` is moved only after it has been recorded.
void TeamWaitState::complete(const std::string& name, std::string_view how, std::string result) {
  pending_.erase(name);
  ending_.erase(name);
  notify_team_done(record_team_completion(name, how, result, pending_.size()));
  results_[name] = std::move(result);
}

// The same rule holds for `name` as in `complete`. Gathered output goes too, since a failed team
// is not judged again.
void TeamWaitState::fail(const std::string& name, TeamFailure failure) {
  pending_.erase(name);
  ending_.erase(name);
  output_.erase(name);
  notify_team_done(fmt::format("[swarm] {} failed: {}", short_worker_name(name), failure.message));
  failed_[name] = std::move(failure);
}

// The agent ended without writing anything: it never ran, and its worker's
// error (or how it ended) says why.
void TeamWaitState::fail_unstarted(const std::string& name, const json& event, const std::string& kind) {
  // An error the worker reported earlier explains more than the exit does, so it replaces the text
  // built below.
  if (auto it = worker_errors_.find(name); it != worker_errors_.end()) {
    fail(name, {"agent_failed", it->second});
    return;
  }
  // For kind "agent_exited" with code 127 and no signal, the message ends in "(agent_exited, code
  // 127)".
  std::string how = kind;
  if (auto code = event.find("code"); code != event.end() && code->is_number_integer())
    how += fmt::format(", code {}", code->get<std::int64_t>());
  if (auto signal = event.find("signal"); signal != event.end() && !signal->is_null())
    how += ", signal " + signal_text(*signal);
  fail(name, {"agent_failed", fmt::format("agent exited before any output ({})", how)});
}

// Each pass removes one name, so the loop ends. Parked teams are covered as well, and results
// already recorded stay.
void TeamWaitState::fail_pending(const std::string& why) {
  while (!pending_.empty()) {
    const std::string name = *pending_.begin();  // `fail` erases it from `pending_`
    fail(name, {"broker_failed", why});
  }
}

// Moves the text out and drops the entry, so a second call for the same team returns an empty
// string.
std::string TeamWaitState::take_output(const std::string& name) {
  auto it = output_.find(name);
  if (it == output_.end()) return "";
  std::string text = std::move(it->second);
  output_.erase(it);
  return text;
}

// `ending_` is ordered by name, not by time, so every entry has to be looked at.
std::optional<SwarmClock::time_point> TeamWaitState::next_due() const {
  std::optional<SwarmClock::time_point> due;
  for (const auto& [name, ending] : ending_)
    if (!due || ending.due < *due) due = ending.due;
  return due;
}

void TeamWaitState::judge_overdue(SwarmClock::time_point now) {
  for (auto it = ending_.begin(); it != ending_.end();) {
    // A copy, because `fail` erases the entry that owns the key and still uses the name
    // afterwards.
    const std::string name = it->first;
    const bool overdue = it->second.due <= now;
    ++it;  // `fail` erases the entry
    // Its output may hold no marker; how it ended is unknown, so it is no result.
    if (overdue) fail(name, {"agent_failed", kEndNotReported});
  }
}

void TeamWaitState::at_deadline(SwarmClock::time_point now) {
  // With the latest possible time every parked end is overdue, so these teams fail with their own
  // message before readiness is checked.
  judge_overdue(SwarmClock::time_point::max());
  // The cast drops fractions: 29.9 s counts as 29, which is below the 30 s allowance, and nobody
  // is failed for not being ready.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  if (waited < kReadyAllowance) return;
  // A copy, since `fail` removes names from `pending_` during the loop. An acknowledged delivery
  // counts as much as a ready report.
  const std::set<std::string> left = pending_;
  for (const auto& name : left)
    if (!ready_.count(name) && !task_taken_.count(name))
      fail(name, {"agent_failed",
                  fmt::format("agent never became ready in {}s; its task was not delivered", waited.count())});
}

std::optional<std::string> TeamWaitState::status_line(std::uint64_t elapsed_secs) {
  return team_status_line(last_line_, last_reported_, elapsed_secs, pending_);
}

void TeamWaitState::on_idle(const std::string& name, const json& event) {
  // The agent has already ended and its exit status will decide; completing it as idle could turn
  // a crash into a result.
  if (ending_.count(name)) return;
  std::uint64_t secs = 0;
  if (auto it = event.find("idle_secs"); it != event.end() && it->is_number_unsigned())
    secs = it->get<std::uint64_t>();
  // Idle before its task arrived: it has not started on it yet.
  if (!task_taken_.count(name)) {
    notify_team_done(fmt::format("[swarm] {} idle for {}s before its task was delivered \u2014 still waiting",
                                 short_worker_name(name), secs));
    return;
  }
  notify_team_done(
      fmt::format("[swarm] {} idle for {}s \u2014 treating as completed", short_worker_name(name), secs));
  std::string text = take_output(name);
  // Searches the joined text, so a result split over several chunks, which `handle` tests one by
  // one, can still be found. Otherwise the tail of the text is the result.
  auto result = result_from_agent_text(text);
  complete(name, "idle", result ? std::move(*result) : team_output_tail(text));
}

void TeamWaitState::on_end(const std::string& name, const json& event, const std::string& kind,
                           SwarmClock::time_point now) {
  std::string last = strip_ansi_escapes(string_member(event, "last_output").value_or(""));
  if (kind == "agent_exit") {
    // Parking it again would push its due time back.
    if (ending_.count(name)) return;  // told twice
    EndStatus status = status_of(event);
    // Ended at its own request: a clean end whatever its status.
    if (string_member(event, "reason") == std::optional<std::string>("agent_requested")) status = {End::Clean, ""};
    // Only looks at the streamed text and leaves it in `output_`, because a parked team may still
    // add to it.
    auto streamed = output_.find(name);
    const std::string& text = !last.empty() || streamed == output_.end() ? last : streamed->second;
    // Waiting helps only when the status could change the verdict: text with a result completes
    // now, and no text at all fails now. A team parked at 100 s is due at 115 s.
    if (status.end == End::Unknown && !text.empty() && !result_from_agent_text(text)) {
      // The exit status follows in `agent_exited`; its output may still grow meanwhile.
      ending_[name] = Ending{std::move(last), now + kExitStatusWait};
      return;
    }
    judge(name, event, kind, last, status);
    return;
  }
  // The report with the status may lack the output, so the text kept from the earlier one is used.
  // It is copied before `judge` causes the entry to be erased.
  if (last.empty())
    if (auto held = ending_.find(name); held != ending_.end()) last = held->second.last_output;
  // Released by someone else: what it wrote is what there is.
  judge(name, event, kind, last, kind == "agent_released" ? EndStatus{End::Clean, ""} : status_of(event));
}

// The order of the checks sets the priority: a result in the text wins even over a nonzero exit
// code, then comes a start error, then missing text, and only then the exit status.
void TeamWaitState::judge(const std::string& name, const json& event, const std::string& kind,
                          const std::string& last_output, const EndStatus& status) {
  std::string streamed = take_output(name);
  const std::string& text = last_output.empty() ? streamed : last_output;
  if (auto result = result_from_agent_text(text)) {
    complete(name, kind, std::move(*result));
    return;
  }
  // The worker could not start the program: that is the whole story.
  if (auto error = string_member(event, "error"); error && !unicode::is_blank(*error)) {
    fail(name, {"agent_failed", *error});
    return;
  }
  // Even a clean exit with code 0 fails here, as there is no text to hand on as a result.
  if (text.empty()) {
    fail_unstarted(name, event, kind);
    return;
  }
  switch (status.end) {
    case End::Bad:
      // What a crashed agent printed (its banner, say) is no result.
      fail(name, {"agent_failed", fmt::format("agent {} without a result", status.how)});
      return;
    case End::Unknown:
      fail(name, {"agent_failed", kEndNotReported});
      return;
    case End::Clean:
      complete(name, kind, team_output_tail(text));
      return;
  }
}

// Events without a string `kind`, and kinds not listed, are ignored. Late events for a finished
// team may still print a notice, but they can't change its outcome.
void TeamWaitState::handle(const json& event, SwarmClock::time_point now) {
  auto kind = string_member(event, "kind");
  if (!kind) return;
  auto name = string_member(event, "name");
  auto shown = [&] { return name ? short_worker_name(*name) : std::string("?"); };
  const bool is_pending = name && pending_.count(*name);
  if (*kind == "agent_spawned") {
    notify_team_done(
        fmt::format("[swarm] {} spawned (cli={})", shown(), string_member(event, "cli").value_or("?")));
  } else if (*kind == "worker_ready") {
    notify_team_done(fmt::format("[swarm] {} is running", shown()));
    if (is_pending) ready_.insert(*name);
  } else if (*kind == "worker_error") {
    auto it = event.find("error");
    // The `replace` handler keeps `dump` from throwing when the error holds invalid UTF-8.
    std::string error =
        it == event.end() ? "unknown error" : it->dump(-1, ' ', false, json::error_handler_t::replace);
    notify_team_done(fmt::format("[swarm] {} ERROR: {}", shown(), error));
    if (!name || it == event.end()) return;
    // A worker's error frame: its message is what it knows.
    if (auto message = string_member(*it, "message"))
      worker_errors_[*name] = *message;
    else
      worker_errors_[*name] = it->is_string() ? it->get<std::string>() : std::move(error);
  } else if (*kind == "delivery_ack" || *kind == "delivery_verified") {
    if (is_pending) task_taken_.insert(*name);
  } else if (*kind == "agent_blocked_on_dialog") {
    if (!is_pending || ending_.count(*name)) return;
    std::string dialog = string_member(event, "dialog").value_or("");
    // Swarm runs unattended: nobody will answer it.
    fail(*name, {"agent_failed", fmt::format("agent waits on a start-up dialog only a person can answer: \"{}\"",
                                             unicode::is_blank(dialog) ? "unknown dialog" : dialog)});
  } else if (*kind == "worker_stream") {
    std::string n = name.value_or("");
    // Late chunks of a finished team stop here, so they don't start a new entry in `output_`.
    if (!pending_.count(n)) return;
    std::string chunk = strip_ansi_escapes(string_member(event, "chunk").value_or(""));
    output_[n] += chunk;
    record_last_meaningful_line(last_line_, n, chunk);
    if (auto result = result_from_agent_text(chunk)) complete(n, "stream", std::move(*result));
  } else if (*kind == "trellan_inbound") {
    if (auto found = inbound_message_text(event, pending_))
      complete(found->first, "trellan", std::move(found->second));
  } else if (*kind == "agent_idle") {
    if (is_pending) on_idle(*name, event);
  } else if (*kind == "agent_exit" || *kind == "agent_exited" || *kind == "agent_released") {
    if (is_pending) on_end(*name, event, *kind, now);
  }
}

}  // namespace atb::swarm
