// Starting one agent for a local API client: its `AgentSpec`, the
// pre-registration at the service, its first task (with an earlier
// session's continuity notes), the worker start, and the records, events and
// reply that follow.
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "broker/delivery/agent_records.hpp"
#include "broker/requests/agent_upkeep.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/requests/spawn_options.hpp"
#include "broker/requests/stream_holds.hpp"
#include "broker/loop_messages/io.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/payload_text.hpp"
#include "broker/loop_state/settings.hpp"
#include "broker/terminal/auto_enter.hpp"
#include "common/control_chars.hpp"
#include "common/file_bounds.hpp"
#include "common/read_file.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "vossmere/client/spawn.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

using Json = nlohmann::json;
using runtime::ApiErrorText;
using runtime::ApiReply;

Json opt_json(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}
std::string_view runtime_text(types::AgentRuntime runtime) {
  return runtime == types::AgentRuntime::Headless ? "headless" : "pty";
}

// The service's agent-spawn call, up to three times while the failure is
// worth repeating.
boost::asio::awaitable<vossmere::SpawnOutcome> pre_register_agent(
    const service::WorkspaceServiceClient& client, std::string name, std::string cli) {
  if (!client.registration) co_return vossmere::spawn_without_client(std::move(name));
  auto registering =
      vossmere::spawn_agent_with_retries(*client.registration, std::move(name), std::move(cli));
  auto outcome = co_await std::move(registering);
  co_return outcome;
}

// The first task with the continuity notes of `continue_from` before it;
// the task unchanged when there are none to read.
std::optional<std::string> with_continuity(const BrokerLoopState& state, const std::string& agent,
                                           const std::string& continue_from,
                                           std::optional<std::string> task) {
  const auto path = runtime::continuity_dir(state.runtime_paths.state_path) / (continue_from + ".json");
  // The notes' folder is the broker's own: what is no regular file within
  // its bound is refused at once.
  auto read = is_plain_file_name(continue_from)
                  ? platform::read_outside_file(path, {file_bounds::kContinuityNote})
                  : Result<std::optional<std::string>>(std::optional<std::string>{});
  if (read.ok() && !*read) {
    log::warn(kApiTarget, "no continuity file found at " + path.string(),
              {log::field("target", kBrokerField), log::field("agent", agent),
               log::field("continue_from", continue_from)});
    return task;
  }
  if (!read.ok()) {
    log::warn(kApiTarget, "failed to read continuity file for HTTP API spawn",
              {log::field("target", kBrokerField), log::field("agent", agent),
               log::field("continue_from", continue_from), log::field("error", read.error().chain_text())});
    return task;
  }
  auto record = Json::parse(**read, nullptr, false);
  if (record.is_discarded()) return task;
  log::info(kApiTarget, "injected continuity context from previous session for HTTP API spawn",
            {log::field("target", kBrokerField), log::field("agent", agent),
             log::field("continue_from", continue_from)});
  return task_with_continuity(continuity_text(continue_from, record), task);
}

std::optional<std::string> duplicate_cache_workspace(const BrokerLoopState& state) {
  if (state.default_workspace_id) return state.default_workspace_id;
  if (!state.default_membership.workspace_id.empty()) return state.default_membership.workspace_id;
  return std::nullopt;
}

}  // namespace

namespace {

// One API spawn on its way: the loop fills it, the call beside the loop
// (pre-registration, then the worker's preparation) owns it, and the loop
// takes it back to start the worker and answer. Nothing in it is shared.
struct SpawnJob {
  api::Spawn request;
  std::string cli;
  service::WorkspaceServiceClient service_client;
  worker::SpawnContext context;
  worker::SpawnInputs inputs;
  std::optional<std::string> task;
  std::optional<std::string> dedup_workspace;
  // Filled beside the loop.
  std::optional<vossmere::SpawnOutcome> registered;
  std::optional<std::string> token;
  std::optional<std::string> warning;
  std::optional<Result<worker::PreparedWorker>> prepared;
};

void refuse_spawn(api::Spawn& r, const std::string& text) {
  log::warn(kApiTarget, "failed to spawn worker for HTTP API",
            {log::field("target", kBrokerField), log::field("worker", r.name), log::field("error", text)});
  const std::string line = "[agent-trellan] HTTP API: failed to spawn '" + text::escape_control_chars(r.name) +
                           "': " + text::escape_control_chars(text) + "\n";
  std::fputs(line.c_str(), stderr);
  (void)r.reply.send(ApiReply(ApiErrorText{text}));
}

// Beside the loop: each call within its own limits.
boost::asio::awaitable<SpawnJob> prepare_spawn(SpawnJob job) {
  auto registering = pre_register_agent(job.service_client, job.request.name, job.cli);
  job.registered = co_await std::move(registering);
  switch (job.registered->kind) {
    case vossmere::SpawnOutcome::Kind::Registered:
      job.token = job.registered->token;
      break;
    case vossmere::SpawnOutcome::Kind::RetriesExhausted:
      log::warn(kApiTarget, "continuing spawn without pre-registration after retries exhausted",
                {log::field("target", kBrokerField), log::field("worker", job.request.name),
                 log::field("error", job.registered->error->to_string())});
      job.warning = registration_error_context(job.request.name, *job.registered->error);
      break;
    case vossmere::SpawnOutcome::Kind::Fatal:
      co_return job;
  }
  if (job.request.agent_token) job.token = job.request.agent_token;
  job.inputs.agent_token = job.token;
  auto preparing = worker::prepare_worker(job.context, job.inputs);
  job.prepared = co_await std::move(preparing);
  co_return job;
}

// Back in the loop: the worker's start, the records, the events and the answer.
Task finish_spawn(BrokerLoopState& state, SpawnJob job) {
  api::Spawn& r = job.request;
  const bool released = worker::take_back_starting(state.workers, r.name);
  if (job.registered->kind == vossmere::SpawnOutcome::Kind::Fatal) {
    (void)r.reply.send(ApiReply(ApiErrorText{registration_error_context(r.name, *job.registered->error)}));
    co_return;
  }
  if (released) {
    // Released while it was being prepared: nothing is started, and the
    // service hears the agent is gone if it had been registered.
    if (job.token) tell_service_offline_beside_loop(co_await boost::asio::this_coro::executor, state, r.name);
    refuse_spawn(r, "agent '" + r.name + "' was released before it started");
    co_return;
  }
  if (!job.prepared->ok()) {
    // The whole chain: the system's own text says why (a missing folder, an argument too long).
    refuse_spawn(r, job.prepared->error().chain_text());
    co_return;
  }
  const worker::SpawnInputs restart_inputs = job.inputs;
  auto starting = worker::start_prepared_worker(state.workers, std::move(*job.prepared).value());
  auto started = co_await std::move(starting);
  if (!started.ok()) {
    // Nothing of it stays: the service hears it is gone if it was registered.
    if (job.token) tell_service_offline_beside_loop(co_await boost::asio::this_coro::executor, state, r.name);
    refuse_spawn(r, started.error().chain_text());
    co_return;
  }
  types::AgentSpec spawned = std::move(started).value();
  const auto& token = job.token;
  const auto& task = job.task;
  if (job.inputs.result_endpoint) state.result_tokens[job.inputs.result_endpoint->token] = r.name;

  if (task) state.workers.initial_tasks[r.name] = *task;
  ++state.agent_spawn_count;
  note_agent_spawned(state, r.name, restart_inputs, task);
  if (state.telemetry)
    telemetry::track_event(
        *state.telemetry,
        telemetry::AgentSpawn{job.cli, std::string(runtime_text(spawned.runtime)),
                              telemetry::TelemetrySource::HumanDashboard, task.has_value(),
                              spawned.shadow_of.has_value() || spawned.shadow_mode.has_value()});
  auto pid = worker::worker_host_pid(state.workers, r.name);
  if (!pid) pid = worker::worker_pid(state.workers, r.name);

  replace_agent_record(state.broker_state.agents, r.name, "Dashboard", spawned, pid, task);
  (void)save_state_if_persistent(state);
  auto joining = join_agent_channels(state, r.name);
  co_await std::move(joining);

  if (job.dedup_workspace) runtime::mark_spawn_request_seen(state.dedup, job.dedup_workspace, r.name, token);

  const Json pid_json = pid ? Json(*pid) : Json(nullptr);
  Json event = {{"kind", "agent_spawned"},
                {"name", r.name},
                {"runtime", runtime_text(spawned.runtime)},
                {"provider", types::headless_provider_to_value(spawned.provider)},
                {"cli", opt_json(spawned.cli)},
                {"model", opt_json(spawned.model)},
                {"sessionId", opt_json(spawned.session_id)},
                {"pid", pid_json},
                {"source", "http_api"},
                {"pre_registered", token.has_value()},
                {"registration_warning", opt_json(job.warning)}};
  auto emitting = runtime::emit_event_frame(state.api_events, std::move(event));
  (void)co_await std::move(emitting);
  runtime::publish_agent_state(state.stream_commands, r.name, "spawned", std::string("http_api_spawn"));

  Json reply = {{"success", true},
                {"name", r.name},
                {"runtime", runtime_text(spawned.runtime)},
                {"model", opt_json(spawned.model)},
                {"sessionId", opt_json(spawned.session_id)},
                {"pid", pid_json},
                {"pre_registered", token.has_value()},
                {"warning", opt_json(job.warning)}};
  (void)r.reply.send(ApiReply(std::move(reply)));
}

}  // namespace

// The checks and the name's reservation here; the slow calls beside the
// loop; the start and the answer at a later turn (finish_spawn).
Task carry_out(api::Spawn& r, BrokerLoopState& state) {
  auto parsed = parse_spawn_request_options(r, runtime::default_channels_from_env());
  if (!parsed.ok()) {
    (void)r.reply.send(ApiReply(ApiErrorText{parsed.error().to_string()}));
    co_return;
  }
  if (auto refusal = worker::spawn_name_refusal(state.workers, r.name)) {
    refuse_spawn(r, *refusal);
    co_return;
  }
  SpawnJob job;
  job.cli = r.cli.value_or("claude");
  job.task = terminal::non_blank(r.task);
  if (r.continue_from) job.task = with_continuity(state, r.name, *r.continue_from, std::move(job.task));
  job.dedup_workspace = duplicate_cache_workspace(state);
  job.inputs.spec = std::move(parsed).value();
  job.inputs.parent = "Dashboard";
  job.inputs.workspace_id = job.dedup_workspace;
  job.inputs.result_endpoint = agent_result_endpoint(r.agent_result_schema, state.workers.base_env);
  job.inputs.idle_threshold_secs = r.idle_threshold_secs;
  job.inputs.skip_trellan_prompt = r.skip_trellan_prompt.value_or(false);
  job.service_client = state.service_client;
  job.context = worker::spawn_context(state.workers);
  worker::reserve_starting(state.workers, r.name);
  job.request = std::move(r);
  runtime::run_beside_loop<SpawnJob>(co_await boost::asio::this_coro::executor, state.finished_calls,
                                     prepare_spawn(std::move(job)), finish_spawn);
}

}  // namespace atb::requests
