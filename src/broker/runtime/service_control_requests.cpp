// Spawn and release requests that arrive from the service's stream: a
// release clears what the broker holds for the named worker and hands the
// worker to a task of its own, which ends it and announces it; a spawn
// reserves the name, pre-registers the agent when the event brings no token
// and prepares its worker beside the loop, then starts its worker, records
// and announces it at a later turn.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/delivery/agent_records.hpp"
#include "broker/requests/agent_upkeep.hpp"
#include "broker/delivery/pending_deliveries.hpp"
#include "broker/requests/stream_holds.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "broker/loop_state/payload_text.hpp"
#include "broker/runtime/service_events.hpp"
#include "broker/loop_state/state_file.hpp"
#include "broker/service/posting.hpp"
#include "broker/types/agent_spec.hpp"
#include "broker/types/harness_config.hpp"
#include "broker/util/main_helpers.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"
#include "net/strand.hpp"
#include "vossmere/client/registration.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// A pre-registration slower than this is given up and the spawn goes on without a token. The
// time-out warnings in prepare_service_spawn spell the value out as 3s, so change them together
// with it.
constexpr std::chrono::seconds kPreRegistrationLimit{3};

// Matches the name against the session's own agent name and its self names. Spawns and releases
// both ask this before they touch a worker, so a request naming the broker itself starts or ends
// none.
bool is_own_agent(const ServiceEventScope& scope, std::string_view name) {
  std::set<std::string> names(scope.session.self_names.begin(), scope.session.self_names.end());
  return mention_matches_agent(name, scope.session.agent_name, names);
}

void forget_cached_registration(const service::WorkspaceServiceClient& client, std::string_view name) {
  if (!client.registration || unicode::is_blank(name)) return;
  vossmere::registration_cache_remove(*client.registration, name);
}

std::string_view runtime_text(types::AgentRuntime runtime) {
  return runtime == types::AgentRuntime::Headless ? "headless" : "pty";
}

Json opt_json(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}
Json opt_json(const std::optional<std::uint32_t>& n) {
  return n ? Json(*n) : Json(nullptr);
}

asio::awaitable<void> queue_event(BrokerLoopState& state, Json payload) {
  auto sending = emit_event_frame(state.api_events, std::move(payload));
  (void)co_await std::move(sending);  // a closed queue loses the event
}

// On the event's workspace stream (its agent-state channel).
void announce_state(const ServiceEventScope& scope, std::string_view name, std::string_view state,
                    std::string reason) {
  auto commands = scope.session.commands;
  publish_agent_state(commands, name, state, std::optional<std::string>(std::move(reason)));
}

// Drops the agent from the in-memory record in any case and rewrites the state file only when the
// broker persists. A failed write is only logged, so the release that called this still goes on.
void forget_persisted(BrokerLoopState& state, const std::string& name) {
  state.broker_state.agents.erase(name);
  if (!state.runtime_paths.persist) return;
  auto saved = save_broker_state(state.broker_state, state.runtime_paths.state_path);
  if (!saved.ok())
    log::warn(kServiceEventsTarget, "failed to persist broker state",
              {log::field("path", state.runtime_paths.state_path.string()),
               log::field("error", saved.error().chain_text())});
}

// The agent token, or none when the service fails or takes longer than the limit.
struct PreRegistered {
  std::optional<std::string> token;
  std::optional<std::string> error;  // none with no token: timed out
};

// Folds three outcomes into two optionals: success gives a token, a refusal gives an error text,
// and running out of time gives neither. prepare_service_spawn picks its log line by that
// difference. Client and name are taken by value, so the call holds its own copies.
asio::awaitable<PreRegistered> pre_register_within_limit(service::WorkspaceServiceClient client,
                                                         std::string name, std::string cli) {
  auto registering = service::request_vossmere_spawn_within(std::move(client), std::move(name), std::move(cli),
                                                            kPreRegistrationLimit);
  auto outcome = co_await std::move(registering);
  if (!outcome) co_return PreRegistered{};
  if (outcome->ok()) co_return PreRegistered{outcome->token(), std::nullopt};
  co_return PreRegistered{std::nullopt, outcome->error().to_string()};
}

// What the typed and the fallback spawn share once their fields are read.
struct SpawnPlan {
  std::string name;
  std::string cli;
  std::optional<std::string> task;
  // Not blank when set: both spawn paths reset a blank channel, and spec_for then uses the default
  // channels.
  std::optional<std::string> channel;
  std::optional<types::ResolvedHarnessConfig> harness;
  // Alters only the reporting: log lines, standard error wording and the event's source. The
  // worker itself is started the same way.
  bool fallback = false;
};

// Turns a plan into the worker's spec. Only a harness that is present and not PTY makes the worker
// headless, so a plan without one gives a PTY worker. The session id comes from whichever of the
// two harness forms is held.
types::AgentSpec spec_for(const SpawnPlan& plan) {
  types::AgentSpec spec;
  spec.name = plan.name;
  spec.runtime =
      plan.harness && !plan.harness->is_pty() ? types::AgentRuntime::Headless : types::AgentRuntime::Pty;
  spec.cli = plan.cli;
  if (plan.harness) {
    if (const auto* pty = plan.harness->pty())
      spec.session_id = pty->session_id;
    else if (const auto* headless = plan.harness->headless())
      spec.session_id = headless->session_id;
  }
  spec.harness_config = plan.harness;
  if (plan.channel)
    spec.channels = *default_channels_with(plan.channel);
  else
    spec.channels = default_channels_from_env();
  return spec;
}

// Records a worker that has already been started, then tells others about it. The order matters:
// initial task, agent record and saved state are dealt with before the first co_await, so whatever
// runs while the event is being queued finds them in place.
asio::awaitable<void> complete_spawn(BrokerLoopState& state, const ServiceEventScope& scope,
                                     const SpawnPlan& plan, const types::AgentSpec& started,
                                     const std::optional<std::string>& initial_task, bool pre_registered) {
  const std::string& name = plan.name;
  if (initial_task) state.workers.initial_tasks[name] = *initial_task;
  ++state.agent_spawn_count;
  if (state.telemetry)
    telemetry::track_event(
        *state.telemetry,
        telemetry::AgentSpawn{plan.cli, std::string(runtime_text(started.runtime)),
                              telemetry::TelemetrySource::Protocol, initial_task.has_value(), false});
  const auto pid = worker::worker_pid(state.workers, name);
  requests::replace_agent_record(state.broker_state.agents, name, "Vossmere", started, pid, initial_task);
  (void)requests::save_state_if_persistent(state);
  Json event = {{"kind", "agent_spawned"},
                {"name", name},
                {"runtime", runtime_text(started.runtime)},
                {"cli", plan.cli},
                {"model", opt_json(started.model)},
                {"sessionId", opt_json(started.session_id)},
                {"pid", opt_json(pid)},
                {"source", plan.fallback ? "vossmere_ws_fallback" : "vossmere_ws"},
                {"pre_registered", pre_registered}};
  auto queuing = queue_event(state, std::move(event));
  co_await std::move(queuing);
  announce_state(scope, name, "spawned", "vossmere_spawn");
}

// One service spawn on its way: the loop fills it and reserves the name,
// the call beside the loop (pre-registration when the event brings no
// token, then the worker's preparation) owns it, and the loop takes it back
// to start the worker. Nothing in it is shared.
struct ServiceSpawnJob {
  SpawnPlan plan;
  ServiceEventScope scope;
  worker::SpawnContext context;
  worker::SpawnInputs inputs;
  std::optional<std::string> initial_task;
  // Empty until prepare_service_spawn has run; finish_service_spawn reads it without asking,
  // relying on that.
  std::optional<Result<worker::PreparedWorker>> prepared;
};

// Sorts failures by their text. A name that already exists counts as a duplicate, not an error:
// the typed path notes it at debug level and the fallback says nothing. Any other error goes to
// standard error, and for the typed path to the log too.
void log_spawn_failure(const SpawnPlan& plan, const std::string& error) {
  if (error.find("already exists") != std::string::npos) {
    if (!plan.fallback)
      log::debug(kServiceEventsTarget, "agent already spawned via SDK, skipping duplicate vossmere WS spawn",
                 {log::field("child", plan.name)});
    return;
  }
  if (!plan.fallback)
    log::error(kServiceEventsTarget, "failed to spawn worker via vossmere WS",
               {log::field("child", plan.name), log::field("error", error)});
  write_stderr_line("[agent-trellan] failed to spawn '" + plan.name + "': " + error);
}

// Beside the loop: each call within its own limits.
asio::awaitable<ServiceSpawnJob> prepare_service_spawn(ServiceSpawnJob job) {
  // References into the job stay good across the awaits below, since the job lives in this
  // coroutine's frame until it is returned.
  const SpawnPlan& plan = job.plan;
  const std::string& name = plan.name;
  // An event that brought its own token skips registration. Otherwise a failure or time-out costs
  // only the token: the worker is still prepared below.
  if (!job.inputs.agent_token) {
    auto registering = pre_register_within_limit(job.scope.session.client, name, plan.cli);
    auto registered = co_await std::move(registering);
    if (registered.token) {
      job.inputs.agent_token = registered.token;
      if (!plan.fallback)
        log::info(kServiceEventsTarget, "pre-registered agent via broker for WS spawn",
                  {log::field("worker", name)});
    } else if (registered.error) {
      log::warn(kServiceEventsTarget,
                plan.fallback ? "WS spawn fallback pre-registration failed"
                              : "WS spawn pre-registration failed; agent will self-register",
                {log::field("worker", name), log::field("error", *registered.error)});
    } else {
      log::warn(kServiceEventsTarget,
                plan.fallback ? "WS spawn fallback pre-registration timed out (3s)"
                              : "WS spawn pre-registration timed out (3s); agent will self-register",
                {log::field("worker", name)});
    }
  }
  auto preparing = worker::prepare_worker(job.context, job.inputs);
  // A failed preparation is stored rather than acted on here; finish_service_spawn reports it,
  // back where the loop's state may be touched.
  job.prepared = co_await std::move(preparing);
  co_return job;
}

// Back in the loop: the worker's start, its records and announcements.
asio::awaitable<void> finish_service_spawn(BrokerLoopState& state, ServiceSpawnJob job) {
  const SpawnPlan& plan = job.plan;
  const std::string& name = plan.name;
  // True for a token that came with the event as well as for one obtained by pre-registration.
  const bool pre_registered = job.inputs.agent_token.has_value();
  // Asked before the preparation's result is looked at: a release that came meanwhile wins, even
  // over a preparation that succeeded.
  if (worker::take_back_starting(state.workers, name)) {
    // Released while it was being prepared: nothing is started, and the
    // service hears the agent is gone if it had been registered.
    if (pre_registered)
      requests::tell_service_offline_beside_loop(co_await asio::this_coro::executor, state, name,
                                                 job.scope.session.client);
    write_stderr_line("[agent-trellan] '" + name + "' was released before it started");
    co_return;
  }
  if (!job.prepared->ok()) {
    log_spawn_failure(plan, job.prepared->error().chain_text());
    co_return;
  }
  auto starting = worker::start_prepared_worker(state.workers, std::move(*job.prepared).value());
  auto spawned = co_await std::move(starting);
  if (!spawned.ok()) {
    // Nothing of it stays: the service hears it is gone if it was registered.
    if (pre_registered)
      requests::tell_service_offline_beside_loop(co_await asio::this_coro::executor, state, name,
                                                 job.scope.session.client);
    log_spawn_failure(plan, spawned.error().chain_text());
    co_return;
  }
  // The spawn is noted before the first await that follows the start, so a turn that runs while
  // the channels are being joined already finds it noted.
  requests::note_agent_spawned(state, name, job.inputs, job.initial_task);
  auto joining = requests::join_agent_channels(state, name);
  co_await std::move(joining);
  auto completing = complete_spawn(state, job.scope, plan, spawned.value(), job.initial_task, pre_registered);
  co_await std::move(completing);
  if (plan.fallback) {
    write_stderr_line("[agent-trellan] spawned worker '" + name + "' via vossmere (JSON fallback)");
  } else {
    const auto pid = worker::worker_pid(state.workers, name);
    log::info(
        kServiceEventsTarget, "spawned worker via vossmere WS",
        {log::field("child", name), log::field("pid", pid ? std::to_string(*pid) : std::string("none"))});
    write_stderr_line("[agent-trellan] spawned worker '" + name + "' via vossmere");
  }
}

// The name checked and reserved here; the pre-registration and the
// worker's preparation beside the loop; the start at a later turn.
asio::awaitable<void> start_requested_worker(BrokerLoopState& state, const ServiceEventScope& scope,
                                             const SpawnPlan& plan, const Json& raw) {
  // No co_await stands between this check and reserve_starting, so no other turn of the loop can
  // take the name in between. An await added in that stretch would let two requests for one name
  // both pass.
  if (auto refusal = worker::spawn_name_refusal(state.workers, plan.name)) {
    log_spawn_failure(plan, *refusal);
    co_return;
  }
  // Checked before anything reaches the service (registration, channels).
  if (plan.channel) {
    if (auto refusal = types::channel_name_refusal(*plan.channel)) {
      log::warn(kServiceEventsTarget, "rejecting vossmere spawn with invalid channel",
                {log::field("worker", plan.name), log::field("error", *refusal)});
      write_stderr_line("[agent-trellan] rejecting spawn request for '" + plan.name + "': " + *refusal);
      co_return;
    }
  }
  ServiceSpawnJob job;
  // The job copies the plan and the scope: both arrive as references into callers that may finish
  // while the preparation is still running.
  job.plan = plan;
  job.scope = scope;
  job.context = worker::spawn_context(state.workers);
  job.initial_task = nonblank_string(plan.task);
  job.inputs.spec = spec_for(plan);
  job.inputs.parent = "Vossmere";
  job.inputs.agent_token = extract_agent_token(raw);
  job.inputs.workspace_id = scope.workspace_id;
  // Holds the name until finish_service_spawn takes it back, so a second request is refused and a
  // release in the meantime finds something to cancel.
  worker::reserve_starting(state.workers, plan.name);
  // Hands the job to the side call and returns without waiting for the worker;
  // finish_service_spawn gets the job at a later turn.
  run_beside_loop<ServiceSpawnJob>(co_await asio::this_coro::executor, state.finished_calls,
                                   prepare_service_spawn(std::move(job)), finish_service_spawn);
}

// What a service release announces once its worker is gone: the release
// task owns it (the worker's handle among it) and touches no loop state.
struct ServiceReleaseEnd {
  worker::WorkerRelease release;
  FrameSender api_events;
  net::Sender<service::BridgeCommand> commands;  // the event's workspace stream
};

// Waits for end_release before it announces anything, so agent_released and the exited state do
// not go out ahead of the worker's end. It takes no BrokerLoopState because it runs on a strand of
// its own, where the loop's maps must not be touched.
asio::awaitable<void> finish_service_release(ServiceReleaseEnd end) {
  auto ending = worker::end_release(end.release);
  co_await std::move(ending);
  const std::string name = end.release.name;
  auto sending = emit_event_frame(end.api_events, Json{{"kind", "agent_released"}, {"name", name}});
  (void)co_await std::move(sending);
  publish_agent_state(end.commands, name, "exited", std::string("vossmere_release"));
  log::info(kServiceEventsTarget, "released worker via vossmere in broker mode", {log::field("child", name)});
  write_stderr_line("[agent-trellan] released worker '" + name + "' via vossmere");
  // Dropping `end` frees the name for a new worker.
}

// True when the name key is new (or is the control key itself, already recorded).
bool name_key_is_new(BrokerLoopState& state, const ServiceEventScope& scope, const std::string& name,
                     const std::string& control_key) {
  const std::string key = spawn_request_dedup_key(scope.workspace_id, name);
  // insert_if_new asks and records in one step. The comparison before it keeps it from running on
  // a key this same request has already recorded, which would make the request look like its own
  // duplicate.
  return key == control_key || state.dedup.insert_if_new(key, DedupCache::Clock::now());
}

// Gives none alike for a value that is not an object, a missing key and a member of another type.
// {"name": 7} therefore reads as no name, and the fallback spawn ignores it.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Splits a release in two: the bookkeeping happens here in the loop, and the wait for the worker
// to end moves to finish_service_release. Three cases finish early: the broker's own name, a
// worker still being prepared, and a failed begin_release.
asio::awaitable<void> carry_out_service_release(BrokerLoopState& state, const ServiceEventScope& scope,
                                                std::string name) {
  const auto& client = scope.session.client;
  if (is_own_agent(scope, name)) {
    forget_cached_registration(client, name);
    log::debug(kServiceEventsTarget, "ignoring vossmere release request for broker self",
               {log::field("worker", name)});
    co_return;
  }
  // Runs before it is known whether a worker exists, so agents that are starting, running or
  // already gone are all noted as released.
  requests::note_agent_released(state, name);
  // Its spawn or restart is still being prepared beside the loop: it will
  // not be started, and the name stays taken until that call is back.
  if (worker::release_starting(state.workers, name)) {
    // With no process started there is no release task to launch; the stored traces are cleared
    // here, and finish_service_spawn later drops the prepared worker.
    forget_cached_registration(client, name);
    forget_persisted(state, name);
    state.workers.initial_tasks.erase(name);
    log::info(kServiceEventsTarget, "released agent via vossmere before its worker started",
              {log::field("child", name)});
    co_return;
  }
  auto begun = worker::begin_release(state.workers, name);
  if (!begun.ok()) {
    const std::string error = begun.error().to_string();
    if (is_unknown_worker_error(error)) {
      forget_cached_registration(client, name);
      forget_persisted(state, name);
      log::debug(kServiceEventsTarget, "ignoring duplicate vossmere release for already exited worker",
                 {log::field("child", name)});
      co_return;
    }
    log::error(kServiceEventsTarget, "failed to release worker via vossmere",
               {log::field("child", name), log::field("error", error)});
    write_stderr_line("[agent-trellan] failed to release '" + name + "': " + error);
    co_return;
  }
  forget_cached_registration(client, name);
  auto dropped = collect_map_entries_matching(state.pending_deliveries, name);
  if (!dropped.empty()) {
    // One summary comes first, then the report on the dropped deliveries themselves: three of them
    // give one delivery_dropped with count 3. With none dropped, neither is sent.
    Json event = {{"kind", "delivery_dropped"},
                  {"name", name},
                  {"count", dropped.size()},
                  {"reason", "agent_released"}};
    auto queuing = queue_event(state, std::move(event));
    co_await std::move(queuing);
    auto reporting = requests::emit_delivery_event(state.api_events, dropped, "agent_released");
    (void)co_await std::move(reporting);
  }
  // Requests still waiting on this worker can no longer be answered, so they are failed now rather
  // than left to time out.
  requests::fail_pending_requests_for_gone_worker(state.pending_worker_requests, name, "vossmere_release");
  state.inbound_queues.erase(name);
  // The worker's name is the value in this table, not the key, so the whole table is walked and
  // several entries may go.
  std::erase_if(state.result_tokens, [&](const auto& entry) { return entry.second == name; });
  if (state.telemetry)
    telemetry::track_event(*state.telemetry, telemetry::AgentRelease{std::string(), "vossmere_release", 0,
                                                                     telemetry::TelemetrySource::Protocol});
  forget_persisted(state, name);
  // Moves the begun release out of its result and copies the senders, so the detached task needs
  // nothing from this coroutine, which ends right after the launch.
  ServiceReleaseEnd end{std::move(begun).value(), state.api_events, scope.session.commands};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(net::own_strand(ex), finish_service_release(std::move(end)), asio::detached);
}

// Filters in a fixed order: own name, duplicate, harness config. The own name comes before the
// duplicate check because that check records the name key, and a request for the broker itself
// should leave none.
asio::awaitable<void> carry_out_service_spawn(BrokerLoopState& state, const ServiceEventScope& scope,
                                              vossmere::AgentSpawnRequestedEvent request, const Json& raw,
                                              const std::string& control_key) {
  SpawnPlan plan;
  plan.name = request.agent.name;
  plan.cli = request.agent.cli;
  plan.task = request.agent.task;
  plan.channel = request.agent.channel;
  // A channel of blanks counts as none given, so the default channels apply and the channel name
  // check is skipped.
  if (plan.channel && unicode::is_blank(*plan.channel)) plan.channel.reset();
  const std::string& name = plan.name;
  write_stderr_line("[agent-trellan] received spawn request for '" + name + "' (cli: " + plan.cli + ")");
  if (is_own_agent(scope, name)) {
    log::debug(kServiceEventsTarget, "ignoring vossmere spawn request for broker self",
               {log::field("worker", name)});
    write_stderr_line("[agent-trellan] ignoring spawn request for '" + name + "' (broker self)");
    co_return;
  }
  if (!name_key_is_new(state, scope, name, control_key)) {
    log::info(kServiceEventsTarget, "dropping duplicate/local vossmere spawn request",
              {log::field("worker", name), log::field("workspace_id", scope.workspace_id)});
    write_stderr_line("[agent-trellan] dropping duplicate spawn request for '" + name + "'");
    co_return;
  }
  auto harness = types::parse_spawn_harness_config(raw);
  if (harness.error) {
    log::warn(kServiceEventsTarget, "rejecting vossmere spawn with invalid harness config",
              {log::field("worker", name), log::field("error", *harness.error)});
    write_stderr_line("[agent-trellan] rejecting spawn request for '" + name + "': " + *harness.error);
    co_return;
  }
  plan.harness = std::move(harness.config);
  log::info(kServiceEventsTarget, "handling spawn request from vossmere WS",
            {log::field("name", name), log::field("cli", plan.cli),
             log::field("task", plan.task.value_or("")), log::field("channel", plan.channel.value_or(""))});
  // Comes back once the preparation is launched or the request refused, not once the worker runs.
  auto starting = start_requested_worker(state, scope, plan, raw);
  co_await std::move(starting);
}

// Reads the raw JSON through string_member in place of typed fields, so missing or mistyped
// members become defaults instead of errors. After that it follows the typed path's order of
// checks and shares start_requested_worker.
asio::awaitable<void> carry_out_fallback_spawn(BrokerLoopState& state, const ServiceEventScope& scope,
                                               const Json& raw, const std::string& control_key) {
  // Used when the event has no agent member; being null, it makes each string_member lookup below
  // give none.
  static const Json kNone;
  const Json& agent = raw.is_object() && raw.contains("agent") ? raw["agent"] : kNone;
  SpawnPlan plan;
  plan.fallback = true;
  plan.name = string_member(agent, "name").value_or("");
  plan.cli = string_member(agent, "cli").value_or("claude");
  plan.task = string_member(agent, "task").value_or("");
  plan.channel = string_member(agent, "channel");
  if (plan.channel && unicode::is_blank(*plan.channel)) plan.channel.reset();
  const std::string& name = plan.name;
  // Without a name there is nothing to reserve or report, so the event is dropped silently before
  // a name key is recorded.
  if (name.empty()) co_return;
  write_stderr_line("[agent-trellan] handling spawn request for '" + name +
                    "' via JSON fallback (cli: " + plan.cli + ")");
  if (is_own_agent(scope, name)) {
    write_stderr_line("[agent-trellan] ignoring spawn request for '" + name + "' (broker self)");
    co_return;
  }
  // The key is built as on the typed path, so a name already recorded there is a duplicate here
  // too.
  if (!name_key_is_new(state, scope, name, control_key)) {
    write_stderr_line("[agent-trellan] dropping duplicate spawn request for '" + name + "' (fallback)");
    co_return;
  }
  auto harness = types::parse_spawn_harness_config(raw);
  if (harness.error) {
    log::warn(kServiceEventsTarget, "rejecting vossmere fallback spawn with invalid harness config",
              {log::field("worker", name), log::field("error", *harness.error)});
    write_stderr_line("[agent-trellan] rejecting spawn request for '" + name + "': " + *harness.error);
    co_return;
  }
  plan.harness = std::move(harness.config);
  auto starting = start_requested_worker(state, scope, plan, raw);
  co_await std::move(starting);
}

}  // namespace atb::runtime
