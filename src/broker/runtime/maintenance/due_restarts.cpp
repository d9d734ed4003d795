#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <memory>

#include "broker/loop_state/crash_insights.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "broker/loop_state/restart.hpp"
#include "broker/loop_state/state_file.hpp"
#include "broker/requests/agent_upkeep.hpp"
#include "common/log.hpp"
#include "vossmere/client/spawn.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime::maintenance {

namespace {

// The registration client of the workspace the agent was spawned in, else
// the broker's default one; null without a service client.
std::shared_ptr<const vossmere::TrellanClient> registration_client(const BrokerLoopState& state,
                                                                   const DueRestart& due) {
  if (const auto& ws = due.inputs.spawn.workspace_id) {
    auto it = state.memberships_by_workspace.find(*ws);
    if (it != state.memberships_by_workspace.end() && it->second.client.registration)
      return it->second.client.registration;
  }
  return state.service_client.registration;
}

std::optional<Clock::duration> session_registration_block_remaining(const vossmere::TrellanClient* client,
                                                                    std::string_view name) {
  if (!client) return std::nullopt;
  return vossmere::registration_block_remaining(*client, name);
}

std::uint64_t whole_seconds_at_least_one(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  auto secs = static_cast<std::uint64_t>((ms + 999) / 1000);
  return secs == 0 ? 1 : secs;
}

// A failed attempt waits its cooldown; counted ones may end the agent.
boost::asio::awaitable<void> restart_failed(BrokerLoopState& state, const std::string& name, bool counted) {
  auto refusal = record_restart_failure(state.restart_states, name, Clock::now(), counted);
  if (!refusal) co_return;
  auto giving_up =
      give_up_agent(state, ExitedWorker{name, std::nullopt, std::nullopt, std::nullopt}, refusal);
  co_await std::move(giving_up);
}

enum class TokenFailure { None, Uncounted, Counted };

struct TokenStep {
  std::optional<std::string> token;
  TokenFailure failure = TokenFailure::None;
};

boost::asio::awaitable<TokenStep> pre_register(std::shared_ptr<const vossmere::TrellanClient> client,
                                               const DueRestart& due) {
  if (due.skip_trellan_prompt) co_return TokenStep{};
  if (!client) {
    log::error(kTarget, "failed to pre-register worker before restart",
               {log::field("worker", due.name), log::field("error", "SDK trellan client not initialized")});
    co_return TokenStep{std::nullopt, TokenFailure::Uncounted};
  }
  auto registering = vossmere::spawn_agent(*client, due.name, due.inputs.spawn.spec.cli);
  auto registered = co_await std::move(registering);
  if (registered.ok()) co_return TokenStep{registered.token(), TokenFailure::None};
  const auto& error = registered.error();
  using Kind = vossmere::RegistrationError::Kind;
  if (error.kind() == Kind::Blocked || error.kind() == Kind::RateLimited) {
    log::warn(kTarget, "restart blocked by vossmere registration rate limit",
              {log::field("worker", due.name), log::field("retry_after_secs", error.retry_after_secs()),
               log::field("error", error.to_string())});
    co_return TokenStep{std::nullopt, TokenFailure::Uncounted};
  }
  log::error(kTarget, "failed to pre-register worker before restart",
             {log::field("worker", due.name), log::field("error", error.to_string())});
  co_return TokenStep{std::nullopt,
                      error.kind() == Kind::Transport ? TokenFailure::Uncounted : TokenFailure::Counted};
}

// The agent's initial task is still in the pending table (its event ids
// begin with "init_").
bool initial_task_pending(const BrokerLoopState& state, const std::string& name) {
  for (const auto& [id, record] : state.pending_deliveries)
    if (record.worker_name == name && record.delivery.event_id.rfind("init_", 0) == 0) return true;
  return false;
}

void persist_restarted(BrokerLoopState& state, const DueRestart& due, const types::AgentSpec& spec,
                       std::optional<std::uint32_t> pid) {
  auto& record = state.broker_state.agents[due.name];
  const auto* handle = [&]() -> const worker::WorkerHandle* {
    auto it = state.workers.workers.find(due.name);
    return it == state.workers.workers.end() ? nullptr : &it->second;
  }();
  record.runtime = spec.runtime;
  record.parent = handle ? handle->parent : due.inputs.spawn.parent;
  record.channels = handle ? handle->spec.channels : spec.channels;
  record.pid = pid;
  record.started_at = now_unix_secs();
  record.spec = spec;
  if (!record.restart_policy) {
    auto it = state.restart_states.find(due.name);
    if (it != state.restart_states.end()) record.restart_policy = it->second.policy;
  }
  record.initial_task = due.inputs.initial_task;
  if (!state.runtime_paths.persist) return;
  const auto& path = state.runtime_paths.state_path;
  auto saved = save_broker_state(state.broker_state, path);
  if (!saved.ok())
    log::warn(kTarget, "failed to persist restarted worker state",
              {log::field("path", path.string()), log::field("worker", due.name),
               log::field("error", saved.error().chain_text())});
}

// One restart on its way: the loop reserves the name and fills it, the call
// beside the loop (pre-registration, then the worker's preparation: a Codex
// agent's thread among it) owns it, and the loop takes it back to start the
// worker. Nothing in it is shared.
struct RestartJob {
  DueRestart due;
  std::shared_ptr<const vossmere::TrellanClient> client;
  worker::SpawnContext context;
  worker::SpawnInputs inputs;
  TokenStep token;
  std::optional<Result<worker::PreparedWorker>> prepared;
};

// Beside the loop: each call within its own limits.
boost::asio::awaitable<RestartJob> prepare_restart(RestartJob job) {
  auto registering = pre_register(job.client, job.due);
  job.token = co_await std::move(registering);
  if (job.token.failure != TokenFailure::None) co_return job;
  job.inputs.agent_token = job.token.token;
  auto preparing = worker::prepare_worker(job.context, job.inputs);
  job.prepared = co_await std::move(preparing);
  co_return job;
}

// Back in the loop: the worker's start and what follows it.
boost::asio::awaitable<void> finish_restart(BrokerLoopState& state, RestartJob job) {
  const DueRestart& due = job.due;
  if (worker::take_back_starting(state.workers, due.name)) {
    // Released meanwhile: its restart entry is gone with the release, and
    // nothing is started.
    if (job.token.token)
      requests::tell_service_offline_beside_loop(co_await boost::asio::this_coro::executor, state, due.name);
    log::info(kTarget, "restart dropped: the agent was released meanwhile", {log::field("name", due.name)});
    co_return;
  }
  if (state.shutdown_requested) co_return;
  if (job.token.failure != TokenFailure::None) {
    auto failing = restart_failed(state, due.name, job.token.failure == TokenFailure::Counted);
    co_await std::move(failing);
    co_return;
  }
  Result<types::AgentSpec> spawned = Error("no preparation");
  if (job.prepared->ok()) {
    auto starting = worker::start_prepared_worker(state.workers, std::move(*job.prepared).value());
    spawned = co_await std::move(starting);
  } else {
    spawned = std::move(*job.prepared).error();
  }
  if (!spawned.ok()) {
    log::error(kTarget, "restart failed",
               {log::field("name", due.name), log::field("error", spawned.error().chain_text())});
    auto failing = restart_failed(state, due.name, true);
    co_await std::move(failing);
    co_return;
  }

  record_restart_success(state.restart_states, due.name);
  stats_on_restarted(state.agent_stats, due.name, Clock::now());
  // A task the old worker never confirmed is still pending and goes to the
  // new one by the retry pass; a second copy would be typed twice.
  if (due.inputs.initial_task && !initial_task_pending(state, due.name))
    state.workers.initial_tasks[due.name] = *due.inputs.initial_task;
  persist_restarted(state, due, spawned.value(), worker::worker_pid(state.workers, due.name));
  log::info(kTarget, "agent restarted",
            {log::field("name", due.name), log::field("restart_count", due.attempt)});
  nlohmann::json event = {{"kind", "agent_restarted"}, {"name", due.name}, {"restart_count", due.attempt}};
  auto sending = send_event(state, std::move(event));
  co_await std::move(sending);
  publish_agent_state(state.stream_commands, due.name, "spawned", std::string("restarted"));
}

// The checks and the name's reservation here; the slow calls beside the
// loop; the start at a later turn (finish_restart).
boost::asio::awaitable<void> restart_one(BrokerLoopState& state, DueRestart due) {
  // Its restart is being prepared already.
  if (state.workers.starting.count(due.name)) co_return;
  auto client = registration_client(state, due);
  if (auto remaining = session_registration_block_remaining(client.get(), due.name)) {
    log::debug(kTarget, "skipping restart while vossmere registration is rate-limited",
               {log::field("worker", due.name),
                log::field("retry_after_secs", whole_seconds_at_least_one(*remaining))});
    co_return;
  }
  if (auto refusal = worker::spawn_name_refusal(state.workers, due.name)) {
    log::error(kTarget, "restart failed", {log::field("name", due.name), log::field("error", *refusal)});
    auto failing = restart_failed(state, due.name, true);
    co_await std::move(failing);
    co_return;
  }
  RestartJob job;
  job.inputs = due.inputs.spawn;
  job.inputs.skip_trellan_prompt = due.skip_trellan_prompt;
  job.due = std::move(due);
  job.client = std::move(client);
  job.context = worker::spawn_context(state.workers);
  worker::reserve_starting(state.workers, job.due.name);
  run_beside_loop<RestartJob>(co_await boost::asio::this_coro::executor, state.finished_calls,
                              prepare_restart(std::move(job)), finish_restart);
}

}  // namespace

boost::asio::awaitable<void> run_due_restarts(BrokerLoopState& state) {
  if (state.shutdown_requested) co_return;
  for (auto& due : collect_due_restarts(state.restart_states, Clock::now())) {
    auto restarting = restart_one(state, std::move(due));
    co_await std::move(restarting);
  }
}

}  // namespace atb::runtime::maintenance
