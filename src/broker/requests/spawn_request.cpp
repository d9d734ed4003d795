// Starting one agent for a local API client: its `AgentSpec`, the
// pre-registration at the service, its first task (with an earlier
// session's continuity notes), the worker start, and the records, events and
// reply that follow.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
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
#include "common/log.hpp"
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
  std::error_code ec;
  if (!is_plain_file_name(continue_from) || !std::filesystem::exists(path, ec)) {
    log::warn(kApiTarget, "no continuity file found at " + path.string(),
              {log::field("target", kBrokerField), log::field("agent", agent),
               log::field("continue_from", continue_from)});
    return task;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in.is_open()) bytes << in.rdbuf();
  if (!in.is_open() || in.bad()) {
    log::warn(kApiTarget, "failed to read continuity file for HTTP API spawn",
              {log::field("target", kBrokerField), log::field("agent", agent),
               log::field("continue_from", continue_from),
               log::field("error", std::error_code(errno, std::generic_category()).message())});
    return task;
  }
  auto record = Json::parse(bytes.str(), nullptr, false);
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

Task carry_out(api::Spawn& r, BrokerLoopState& state) {
  auto parsed = parse_spawn_request_options(r, runtime::default_channels_from_env());
  if (!parsed.ok()) {
    (void)r.reply.send(ApiReply(ApiErrorText{parsed.error().to_string()}));
    co_return;
  }
  types::AgentSpec spec = std::move(parsed).value();
  const std::string cli = r.cli.value_or("claude");

  std::optional<std::string> token;
  std::optional<std::string> warning;
  auto registering = pre_register_agent(state.service_client, r.name, cli);
  auto registered = co_await std::move(registering);
  switch (registered.kind) {
    case vossmere::SpawnOutcome::Kind::Registered:
      token = registered.token;
      break;
    case vossmere::SpawnOutcome::Kind::RetriesExhausted:
      log::warn(kApiTarget, "continuing spawn without pre-registration after retries exhausted",
                {log::field("target", kBrokerField), log::field("worker", r.name),
                 log::field("error", registered.error->to_string())});
      warning = registration_error_context(r.name, *registered.error);
      break;
    case vossmere::SpawnOutcome::Kind::Fatal:
      (void)r.reply.send(ApiReply(ApiErrorText{registration_error_context(r.name, *registered.error)}));
      co_return;
  }
  if (r.agent_token) token = r.agent_token;

  std::optional<std::string> task = terminal::non_blank(r.task);
  if (r.continue_from) task = with_continuity(state, r.name, *r.continue_from, std::move(task));

  const auto dedup_workspace = duplicate_cache_workspace(state);
  auto endpoint = agent_result_endpoint(r.agent_result_schema, state.workers.base_env);
  if (endpoint) state.result_tokens[endpoint->token] = r.name;

  worker::SpawnInputs inputs;
  inputs.spec = std::move(spec);
  inputs.parent = "Dashboard";
  inputs.agent_token = token;
  inputs.workspace_id = dedup_workspace;
  inputs.result_endpoint = endpoint;
  inputs.idle_threshold_secs = r.idle_threshold_secs;
  inputs.skip_trellan_prompt = r.skip_trellan_prompt.value_or(false);
  const worker::SpawnInputs restart_inputs = inputs;
  auto starting = worker::spawn_worker(state.workers, std::move(inputs));
  auto started = co_await std::move(starting);
  if (!started.ok()) {
    if (endpoint) state.result_tokens.erase(endpoint->token);
    // The whole chain: the system's own text says why (a missing folder, an argument too long).
    const std::string text = started.error().chain_text();
    log::warn(kApiTarget, "failed to spawn worker for HTTP API",
              {log::field("target", kBrokerField), log::field("worker", r.name), log::field("error", text)});
    const std::string line = "[agent-trellan] HTTP API: failed to spawn '" +
                             text::escape_control_chars(r.name) + "': " + text::escape_control_chars(text) +
                             "\n";
    std::fputs(line.c_str(), stderr);
    (void)r.reply.send(ApiReply(ApiErrorText{text}));
    co_return;
  }
  types::AgentSpec spawned = std::move(started).value();

  if (task) state.workers.initial_tasks[r.name] = *task;
  ++state.agent_spawn_count;
  note_agent_spawned(state, r.name, restart_inputs, task);
  if (state.telemetry)
    telemetry::track_event(
        *state.telemetry,
        telemetry::AgentSpawn{cli, std::string(runtime_text(spawned.runtime)),
                              telemetry::TelemetrySource::HumanDashboard, task.has_value(),
                              spawned.shadow_of.has_value() || spawned.shadow_mode.has_value()});
  auto pid = worker::worker_host_pid(state.workers, r.name);
  if (!pid) pid = worker::worker_pid(state.workers, r.name);

  replace_agent_record(state.broker_state.agents, r.name, "Dashboard", spawned, pid, task);
  (void)save_state_if_persistent(state);
  auto joining = join_agent_channels(state, r.name);
  co_await std::move(joining);

  if (dedup_workspace) runtime::mark_spawn_request_seen(state.dedup, dedup_workspace, r.name, token);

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
                {"registration_warning", opt_json(warning)}};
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
                {"warning", opt_json(warning)}};
  (void)r.reply.send(ApiReply(std::move(reply)));
}

}  // namespace atb::requests
