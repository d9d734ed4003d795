#include "broker/runtime/init.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "broker/listen_api/build_router.hpp"
#include "broker/listen_api/connect_host.hpp"
#include "broker/listen_api/event_broadcast.hpp"
#include "broker/listen_api/http_server.hpp"
#include "broker/listen_api/run_id.hpp"
#include "broker/listen_api/ws_sessions.hpp"
#include "broker/protocol/summaries.hpp"
#include "broker/runtime/api_listener.hpp"
#include "broker/runtime/channel_startup.hpp"
#include "broker/runtime/connection_file.hpp"
#include "broker/runtime/crash_file.hpp"
#include "broker/runtime/event_loop.hpp"
#include "broker/runtime/parent_link.hpp"
#include "broker/loop_state/pending_file.hpp"
#include "broker/loop_state/settings.hpp"
#include "broker/runtime/signal_watch.hpp"
#include "broker/runtime/startup_debug.hpp"
#include "broker/loop_state/state_file.hpp"
#include "broker/runtime/stdin_lines.hpp"
#include "broker/runtime/telemetry_events.hpp"
#include "broker/service/agent_offline.hpp"
#include "broker/service/connect.hpp"
#include "broker/service/membership_fields.hpp"
#include "broker/types/agent_spec.hpp"
#include "broker/util/main_helpers.hpp"
#include "common/descriptors.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "trellan_broker::runtime::init";

std::string quoted_or_none(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : "None";
}

bool stop_signal_pending(const LoopSignals& signals) {
  return signals.counts->interrupt.load() > 0 || signals.counts->terminate.load() > 0;
}

// How long a connection still on its way when a stop signal came may take to
// finish, so that an agent it made online is marked offline again.
constexpr std::chrono::seconds kStopConnectGrace{5};

template <class T>
struct StepResult {
  std::mutex mutex;
  std::optional<T> value;
};

// Runs one start-up step on a strand of its own and hands its result over.
template <class T>
asio::awaitable<void> run_step(asio::awaitable<T> step, std::shared_ptr<StepResult<T>> result, net::Notify wake) {
  T value = co_await std::move(step);
  {
    std::lock_guard lock(result->mutex);
    result->value = std::move(value);
  }
  wake.notify_one();
}

// Starts one start-up step on a strand of its own; it owns everything it
// uses, so it may be left to itself when a stop signal comes first.
template <class T>
asio::awaitable<std::shared_ptr<StepResult<T>>> start_step(asio::awaitable<T> step, const LoopSignals& signals) {
  auto ex = co_await asio::this_coro::executor;
  auto result = std::make_shared<StepResult<T>>();
  asio::co_spawn(net::own_strand(ex), run_step(std::move(step), result, signals.wake), asio::detached);
  co_return result;
}

template <class T>
std::optional<T> take_step(StepResult<T>& result) {
  std::lock_guard lock(result.mutex);
  return std::move(result.value);
}

unsigned stop_signal_count(const LoopSignals& signals) {
  return signals.counts->interrupt.load() + signals.counts->terminate.load();
}

// The step's result; none when a stop signal came first, or, with a
// `limit` (a wait after the stop), when it passed or one more signal came.
// Only this coroutine waits on the wake-up until the loop runs.
template <class T>
asio::awaitable<std::optional<T>> step_result(std::shared_ptr<StepResult<T>> result, const LoopSignals& signals,
                                              std::optional<SteadyClock::duration> limit = std::nullopt) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto deadline = limit ? SteadyClock::now() + *limit : SteadyClock::time_point::max();
  const unsigned seen = stop_signal_count(signals);
  for (;;) {
    if (auto value = take_step(*result)) co_return value;
    if (!limit && stop_signal_pending(signals)) co_return std::nullopt;
    if (limit && stop_signal_count(signals) > seen) co_return std::nullopt;
    if (SteadyClock::now() >= deadline) co_return std::nullopt;
    if (!limit) {
      auto waiting = signals.wake.notified();
      co_await std::move(waiting);
      continue;
    }
    timer.expires_at(deadline);
    auto waiting = signals.wake.notified();
    auto due = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(waiting) || std::move(due);
    co_await std::move(race);
  }
}

template <class T>
asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> step, const LoopSignals& signals) {
  auto starting = start_step(std::move(step), signals);
  auto result = co_await std::move(starting);
  auto waiting = step_result(std::move(result), signals);
  co_return co_await std::move(waiting);
}

// A stop signal during start-up after the broker's agent may be online at
// the service: its offline notice, bounded, and cut short by one more signal.
asio::awaitable<void> go_offline_after_stop(service::WorkspaceServiceClient client, const LoopSignals& signals) {
  auto name = client.agent_name;
  if (name.empty()) co_return;
  log::info(kTarget, "stop signal during start-up; marking the broker's agent offline",
            {log::field("agent", name)});
  auto starting = start_step(
      [](service::WorkspaceServiceClient client, std::string name) -> asio::awaitable<bool> {
        auto marking = service::mark_agent_offline(std::move(client), std::move(name));
        co_await std::move(marking);
        co_return true;
      }(std::move(client), std::move(name)),
      signals);
  auto result = co_await std::move(starting);
  auto waiting = step_result(std::move(result), signals, std::chrono::duration_cast<SteadyClock::duration>(kOfflineNoticeLimit));
  if (!co_await std::move(waiting))
    log::warn(kTarget, "offline notice not done in time; ending start-up without it");
}

// Below this many agents the limit is worth a word at start.
constexpr std::size_t kFewAgents = 1000;

// Says how many agents the descriptor limit allows when that is few: a
// team past it is refused, and the user should know why before it is.
void tell_descriptor_room(const descriptors::OpenFileLimit& limit) {
  const std::size_t agents = descriptors::workers_allowed();
  if (agents >= kFewAgents) return;
  log::warn(kTarget, "the open-file limit allows few agents",
            {log::field("limit", limit.soft), log::field("hard_limit", limit.hard), log::field("agents", agents)});
  std::string line = "[agent-trellan] WARNING: the open-file limit (" + std::to_string(limit.soft) +
                     ") allows about " + std::to_string(agents) +
                     " agents; raise the hard limit (ulimit -Hn) for more.\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Reads the pending file on a thread of its own; the result rings the wake-up.
std::shared_ptr<StepResult<PendingDeliveries>> load_pending_beside(std::filesystem::path path,
                                                                   const LoopSignals& signals) {
  auto result = std::make_shared<StepResult<PendingDeliveries>>();
  std::thread([result, path = std::move(path), wake = signals.wake] {
    auto loaded = load_pending_deliveries(path);
    {
      std::lock_guard lock(result->mutex);
      result->value = std::move(loaded);
    }
    wake.notify_one();
  }).detach();
  return result;
}

// What start-up made before a stop signal ended it: the connection file
// (the lock and the runtime folder go with the paths).
void clean_up_interrupted_start(const RuntimePaths& paths) {
  log::info(kTarget, "stop signal during start-up; cleaning up");
  std::error_code ec;
  std::filesystem::remove(paths.connection_path(), ec);
}

// Removes an ephemeral runtime folder with all it holds, at an orderly end
// (a crash leaves it for diagnosis); a persistent one is never touched.
void remove_ephemeral_runtime_dir(const RuntimePaths& paths) {
  if (paths.persist || paths.state_path.empty()) return;
  const fs::path dir = paths.runtime_dir();
  // Only a folder the ephemeral layout names, never one a caller put elsewhere.
  if (dir.filename().string().rfind("agent-trellan-ephemeral-", 0) != 0) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// What a start that ends before its loop leaves behind, whether a stop
// signal or a fatal error ended it: its connection file (while it still
// names this broker, so no client takes its port and key for a running
// broker's) and an ephemeral runtime folder.
class UnservedStartCleanup {
 public:
  explicit UnservedStartCleanup(const RuntimePaths& paths) : paths_(&paths) {}
  UnservedStartCleanup(const UnservedStartCleanup&) = delete;
  UnservedStartCleanup& operator=(const UnservedStartCleanup&) = delete;
  ~UnservedStartCleanup() {
    if (!paths_) return;
    remove_own_connection_file(paths_->connection_path(), platform::process_id());
    remove_ephemeral_runtime_dir(*paths_);
  }
  // The loop takes the paths over.
  void dismiss() { paths_ = nullptr; }

 private:
  const RuntimePaths* paths_;
};

}  // namespace

std::string resolve_broker_name(const std::string& name, const fs::path& project_dir) {
  auto trimmed = unicode::trim(name);
  if (!trimmed.empty()) return std::string(trimmed);
  auto last = project_dir.filename().string();
  if (last.empty()) last = project_dir.parent_path().filename().string();
  if (!last.empty() && unicode::is_valid_utf8(last)) return last;
  return "project";
}

std::string ephemeral_run_warning(const fs::path& project_dir) {
  fs::path dir = project_dir / ".orlimbe" / "trellan";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto file = it->path().filename().string();
    if (file.size() >= 11 && file.rfind("state-", 0) == 0 && file.ends_with(".json"))
      found.push_back(it->path());
  }
  if (found.empty()) return {};
  std::string out = "[agent-trellan] WARNING: this run is ephemeral but " + std::to_string(found.size()) +
                    " prior --persist state file(s) remain in " + dir.string() + ":\n";
  for (const auto& p : found) out += "[agent-trellan] WARNING:   " + p.string() + "\n";
  out += "[agent-trellan] WARNING: remove them to avoid confusing spawned agents.\n";
  return out;
}

asio::awaitable<Result<std::unique_ptr<BrokerLoopState>>> start_broker(cli::InitCommand command,
                                                                       telemetry::TelemetryClient telemetry,
                                                                       StartOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The stop signals are ours from the first moment: one during start-up
  // ends it with the clean-up of what it made, one after it the loop's turn.
  LoopSignals signals;
  if (options.watch_signals) {
    auto watched = watch_loop_signals(ex, signals);
    if (!watched.ok()) co_return std::move(watched).error();
  }
  // 1. The run's identifier names this moment.
  (void)listen_api::broker_run_id();
  // 1. As servers do: a team of agents needs more descriptors than a login shell gives.
  const auto fd_limit = descriptors::raise_open_file_limit();
  log::debug(kTarget, "open-file limit",
             {log::field("limit", fd_limit.soft), log::field("hard_limit", fd_limit.hard),
              log::field("started_with", fd_limit.soft_before)});
  StartupDebug debug{startup_debug_enabled(), SteadyClock::now()};
  auto started_at = debug.started_at;
  track_broker_start(telemetry);
  // Refused before anything is made: the names reach the service's URLs.
  if (auto refusal = types::channel_list_refusal(split_on_comma(command.channels)))
    co_return Error("invalid --channels: " + *refusal);
  // 2-4.
  std::error_code cwd_ec;
  fs::path project_dir = fs::current_path(cwd_ec);
  if (cwd_ec) co_return Error(cwd_ec.message() + " (os error " + std::to_string(cwd_ec.value()) + ")");
  std::string broker_name = resolve_broker_name(command.name, project_dir);
  debug.line("run_init begin name='" + broker_name + "' cwd='" + project_dir.string() +
             "' persist=" + (command.persist ? "true" : "false") + " channels='" + command.channels + "'");
  // 5-6.
  bool persistent = command.persist || command.state_dir.has_value();
  Result<RuntimePaths> paths_made = Error("");
  if (!persistent) {
    auto warning = ephemeral_run_warning(project_dir);
    if (!warning.empty()) {
      std::fwrite(warning.data(), 1, warning.size(), stderr);
      std::fflush(stderr);
    }
    paths_made = ephemeral_runtime_paths(broker_name);
  } else {
    std::optional<fs::path> state_dir;
    if (command.state_dir) state_dir = fs::path(*command.state_dir);
    paths_made = persistent_runtime_paths(project_dir, broker_name, state_dir);
  }
  if (!paths_made.ok()) co_return std::move(paths_made).error();
  RuntimePaths paths = std::move(paths_made).value();
  UnservedStartCleanup cleanup(paths);
  debug.line("runtime paths ready state='" + paths.state_path.string() + "'");
  // 7-8.
  types::BrokerState broker_state;
  if (paths.persist) {
    auto loaded = load_broker_state(paths.state_path);
    if (loaded.ok()) {
      broker_state = std::move(loaded).value();
    } else if (std::error_code ec; fs::symlink_status(paths.state_path, ec).type() != fs::file_type::not_found) {
      // Whatever is there and cannot be loaded (content that does not parse,
      // a FIFO, a link, a file beyond its bound) is kept aside for the user.
      move_corrupt_file_aside(paths.state_path, loaded.error().chain_text());
    }
  }
  // The pending deliveries (possibly tens of megabytes of JSON) are read on
  // a thread of their own while start-up goes on with the service, so the
  // API, served from step 18 on, waits as little as possible for the loop.
  auto pending_loading = load_pending_beside(paths.pending_path, signals);
  auto reaped = reap_dead_agents(broker_state);
  if (!reaped.empty()) {
    std::string names;
    for (const auto& n : reaped) names += (names.empty() ? "" : ", ") + n;
    log::info(kTarget, "reaped " + std::to_string(reaped.size()) + " dead agent(s) from previous session",
              {log::field("agents", "[" + names + "]")});
    if (paths.persist) {
      auto saved = save_broker_state(broker_state, paths.state_path);
      if (!saved.ok())
        log::warn(
            kTarget, "failed to persist broker state after reaping dead agents",
            {log::field("path", paths.state_path.string()), log::field("error", saved.error().chain_text())});
    }
  }
  // 9.
  if (platform::env_var("AGENT_TRELLAN_DISABLE_VOSSMERE"))
    co_return Error("AGENT_TRELLAN_DISABLE_VOSSMERE is no longer supported; broker requires Vossmere");
  std::optional<std::string> agent_type = platform::env_var("TRELLAN_AGENT_TYPE");
  if (!agent_type) agent_type = "human";
  std::string api_key = value_or_random_id(nonblank_string(platform::env_var("TRELLAN_BROKER_API_KEY")));
  ::setenv("TRELLAN_BROKER_API_KEY", api_key.c_str(), 1);
  // 10-12.
  net::Notify ready;
  auto api_channel = net::make_channel<ListenApiRequest>(kApiRequestCapacity);
  std::string bind_text = command.api_bind + ":" + std::to_string(command.api_port);
  debug.line("binding API listener on " + bind_text);
  auto bound = bind_api_listener(ex, command.api_bind, command.api_port);
  if (!bound.ok()) co_return std::move(bound).error();
  Listener listener = std::move(bound).value();
  boost::system::error_code local_ec;
  auto local = listener.local_endpoint(local_ec);
  if (local_ec) co_return Error(local_ec.message());
  std::uint16_t api_port = local.port();
  std::string port_text = std::to_string(api_port);
  debug.line("API listener bound on " + command.api_bind + ":" + port_text);
  std::string listening = "[agent-trellan] API listening on http://" +
                          listen_api::url_host_for_bind(command.api_bind) + ":" + port_text + "\n";
  if (options.listening_line) {
    options.listening_line(listening);
  } else {
    std::fwrite(listening.data(), 1, listening.size(), stdout);
    std::fflush(stdout);
  }
  // 13.
  write_connection_file(paths.connection_path(),
                        connection_file_text(api_key, platform::process_id(), api_port, command.api_bind));
  // 14.
  auto hand_back = net::make_oneshot<Listener>();
  start_startup_api(ex, std::move(listener), ready, std::move(hand_back.sender));
  // 15.
  debug.line("calling connect_trellan");
  auto channels = split_on_comma(command.channels);
  auto connect_starting = start_step(service::connect_trellan(channels, paths.state_path, broker_name,
                                                               project_dir, agent_type, command.persist, true),
                                     signals);
  auto connect_result = co_await std::move(connect_starting);
  auto connecting = step_result(connect_result, signals);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    // The connection may be a step away from done, the agent online at the
    // service already: given a short while, a finished one is marked
    // offline again; one still held by the service has registered nothing.
    auto finishing = step_result(connect_result, signals, kStopConnectGrace);
    auto finished = co_await std::move(finishing);
    if (finished && finished->ok()) {
      if (const auto* handle = finished->value().default_handle()) {
        auto offline = go_offline_after_stop(handle->client, signals);
        co_await std::move(offline);
      }
    }
    clean_up_interrupted_start(paths);
    co_return std::unique_ptr<BrokerLoopState>();
  }
  if (!connected->ok()) co_return std::move(*connected).error();
  service::MultiWorkspaceSession session = std::move(*connected).value();
  debug.line("connect_trellan completed");
  // 16.
  const service::WorkspaceHandle* chosen = session.default_handle();
  if (!chosen) co_return Error("no trellan workspace was available after initialization");
  service::WorkspaceHandle default_membership = *chosen;
  auto fields = service::membership_fields(session.handles);
  std::optional<std::string_view> default_id_view;
  if (session.default_workspace_id) default_id_view = *session.default_workspace_id;
  auto summaries = protocol::membership_summaries(fields, default_id_view);
  std::string workspaces_json = protocol::workspace_env_json(fields);
  // 17.
  auto broadcast = listen_api::make_dashboard_broadcast();
  listen_api::ReplayBuffer replay(listen_api::kReplayCapacity);
  listen_api::ApiStateInput api_input;
  api_input.memberships = summaries;
  api_input.workspace_key = default_membership.api_key;
  api_input.default_workspace_id = session.default_workspace_id;
  api_input.request_tx = api_channel.sender;
  api_input.events_tx = broadcast;
  api_input.replay = replay;
  api_input.persist = command.persist;
  auto router = listen_api::build_listen_api_router(std::move(api_input));
  if (options.taps) {
    options.taps->api_requests = api_channel.sender;
    options.taps->dashboard = broadcast.subscribe();
    options.taps->api_port = api_port;
  }
  // 18.
  debug.line(std::string("trellan ready workspace_key_set=") +
             (default_membership.api_key.empty() ? "false" : "true") +
             " memberships=" + std::to_string(session.handles.size()) +
             " default_workspace=" + quoted_or_none(session.default_workspace_id));
  ready.notify_one();
  auto waiting = hand_back.receiver.wait();
  auto returned = co_await std::move(waiting);
  if (!returned) co_return Error("startup API listener task stopped before Vossmere readiness handoff");
  asio::co_spawn(net::own_strand(ex), listen_api::run_http_api_server(std::move(*returned), router), asio::detached);
  // 19-21.
  {
    // Beside start-up, so that a stop signal ends the wait on a slow service.
    auto ensuring = unless_stopped(
        [](std::vector<service::WorkspaceHandle> handles, std::vector<std::string> channels,
           StartupDebug debug) -> asio::awaitable<bool> {
          auto ensuring = ensure_startup_channels(handles, channels, debug);
          co_await std::move(ensuring);
          co_return true;
        }(session.handles, channels, debug),
        signals);
    if (!co_await std::move(ensuring)) {
      auto offline = go_offline_after_stop(default_membership.client, signals);
      co_await std::move(offline);
      // The /ws clients the full API took meanwhile are told it goes away.
      broadcast.send(listen_api::DashboardText{nullptr, std::nullopt});
      clean_up_interrupted_start(paths);
      co_return std::unique_ptr<BrokerLoopState>();
    }
  }
  // 22.
  NameValueList base_env;
  base_env.emplace_back("TRELLAN_BASE_URL", session.base_url);
  base_env.emplace_back("TRELLAN_API_KEY", default_membership.api_key);
  base_env.emplace_back("AGENT_TRELLAN_RESULT_URL",
                        "http://" +
                            listen_api::connect_host_for_bind(command.api_bind, local.address().is_v6()) +
                            ":" + port_text + "/api/agent-result");
  base_env.emplace_back("TRELLAN_WORKSPACES_JSON", workspaces_json);
  if (session.default_workspace_id) {
    base_env.emplace_back("TRELLAN_DEFAULT_WORKSPACE", *session.default_workspace_id);
    base_env.emplace_back("TRELLAN_WORKSPACE_ID", *session.default_workspace_id);
  }
  // 23-24.
  auto events = net::make_channel<protocol::ProtocolEnvelope>(kBrokerOutboundCapacity);
  std::shared_ptr<ParentLink> parent_link;
  // A parent that greets on standard input sees every outbound frame too:
  // the broadcast task writes it a copy of each before anything else.
  if (options.read_stdin) parent_link = std::make_shared<ParentLink>(1);
  asio::co_spawn(net::own_strand(ex),
                 listen_api::event_broadcast_task(std::move(events.receiver), broadcast, replay, parent_link),
                 asio::detached);
  auto frames = net::make_channel<worker::WorkerFrame>(worker::kWorkerFrameCapacity);
  auto state = std::make_unique<BrokerLoopState>();
  state->workers = worker::new_worker_registry(std::move(frames.sender), std::move(base_env),
                                               paths.worker_log_dir(), started_at);
  state->workers.worker_program = options.worker_program;
  tell_descriptor_room(fd_limit);
  // 25-27.
  state->crash_insights_path = paths.crash_insights_path();
  state->crash_insights = load_crash_insights(state->crash_insights_path);
  if (options.read_stdin) {
    state->stdin_lines = start_stdin_lines(0);
    state->parent_link = parent_link;
  } else {
    state->stdin_enabled = false;
  }
  state->delivery_retry_interval = delivery_retry_interval();
  {
    auto loading = step_result(pending_loading, signals);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      auto offline = go_offline_after_stop(default_membership.client, signals);
      co_await std::move(offline);
      // The /ws clients the full API took meanwhile are told it goes away.
      broadcast.send(listen_api::DashboardText{nullptr, std::nullopt});
      clean_up_interrupted_start(paths);
      co_return std::unique_ptr<BrokerLoopState>();
    }
    state->pending_deliveries = std::move(*loaded);
  }
  if (!state->pending_deliveries.empty())
    log::info(kTarget,
              "loaded " + std::to_string(state->pending_deliveries.size()) +
                  " pending deliveries from previous session",
              {log::field("count", state->pending_deliveries.size())});
  // 28.
  auto now = SteadyClock::now();
  state->lease_started_at = now;
  state->maintenance_interval = net::IntervalSchedule(kMaintenancePeriod, now);
  state->lease_interval = net::IntervalSchedule(kLeasePeriod, now);
  state->signals = signals;
  if (!command.persist) state->owner_lease = std::chrono::duration_cast<SteadyClock::duration>(kOwnerLease);
  // 29.
  for (const auto& h : session.handles) state->memberships_by_workspace.emplace(h.workspace_id, h);
  state->memberships = session.handles;
  state->default_workspace_id = session.default_workspace_id;
  state->service_client = default_membership.client;
  state->own_names = default_membership.self_names;
  state->stream_commands = default_membership.commands;
  state->default_membership = std::move(default_membership);
  state->api_requests = std::move(api_channel.receiver);
  state->service_events = std::move(session.events);
  state->worker_frames = std::move(frames.receiver);
  state->api_events = std::move(events.sender);
  state->started_at = started_at;
  state->telemetry = std::move(telemetry);
  state->persist = command.persist;
  state->broker_state = std::move(broker_state);
  cleanup.dismiss();
  state->runtime_paths = std::move(paths);
  co_return std::move(state);
}

asio::awaitable<Result<void>> run_init_async(cli::InitCommand command, telemetry::TelemetryClient telemetry,
                                             StartOptions options) {
  auto starting = start_broker(std::move(command), std::move(telemetry), std::move(options));
  auto started = co_await std::move(starting);
  if (!started.ok()) {
    // Standard error may be gone with the terminal that started the broker.
    log::error(kTarget, "broker start-up failed", {log::field("error", started.error().chain_text())});
    co_return std::move(started).error();
  }
  auto state = std::move(started).value();
  if (!state) {  // stopped during start-up
    auto closing = listen_api::wait_for_dashboards_closed(SteadyClock::now() + std::chrono::seconds(2));
    co_await std::move(closing);
    co_return ok();
  }
  {
    auto looping = run_broker_loop(*state);
    co_await std::move(looping);
  }
  {
    auto stopping = shutdown_broker(*state);
    co_await std::move(stopping);
  }
  // A parent's last answers (the shutdown's among them) leave before the process ends.
  if (state->parent_link) state->parent_link->out->drain(SteadyClock::now() + std::chrono::seconds(2));
  {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(2);
    auto answering = listen_api::wait_for_answers_written(deadline);
    co_await std::move(answering);
    // Each /ws client has had its Close frame.
    auto closing = listen_api::wait_for_dashboards_closed(deadline);
    co_await std::move(closing);
  }
  // An orderly end: an ephemeral folder (worker logs with the messages
  // among its files) goes with the run, once the loop state has closed its files.
  RuntimePaths ended;
  ended.state_path = state->runtime_paths.state_path;
  ended.persist = state->runtime_paths.persist;
  state.reset();
  remove_ephemeral_runtime_dir(ended);
  co_return ok();
}

}  // namespace atb::runtime
