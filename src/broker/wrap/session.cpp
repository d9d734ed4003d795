// Start-up, the select loop and shutdown of a wrap session.
#include "broker/wrap/session.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "broker/protocol/summaries.hpp"
#include "broker/loop_state/settings.hpp"
#include "broker/runtime/telemetry_events.hpp"
#include "broker/service/connect.hpp"
#include "broker/service/membership_fields.hpp"
#include "broker/terminal/command_parse.hpp"
#include "broker/types/agent_spec.hpp"
#include "broker/util/main_helpers.hpp"
#include "broker/wrap/actions.hpp"
#include "broker/wrap/console.hpp"
#include "broker/wrap/handlers.hpp"
#include "broker/wrap/select_loop.hpp"
#include "common/control_chars.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::wrap {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Written by length and flushed at once, so the text is out before the caller goes on. The line
// ending is part of `text`.
void operator_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string workspaces_json_of(const std::vector<service::WorkspaceHandle>& handles) {
  return protocol::workspace_env_json(service::membership_fields(handles));
}

// Ends the session in a fixed order: telemetry stop, the agent's terminal, the released children,
// then a shutdown command to each membership. Dereferences `agent_pty`, so it may run only after
// the agent was spawned, as `run_wrap_async` does.
asio::awaitable<void> shut_down(WrapLoopState& state) {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - state.started_at).count();
  runtime::track_broker_stop(state.telemetry_handle, static_cast<std::uint64_t>(uptime),
                             state.agent_spawn_count);
  // Replaced only after the stop event was recorded through it; the other way round the event
  // would go to an empty client.
  state.telemetry_handle = telemetry::TelemetryClient{};
  terminal::shutdown_pty_session(*state.agent_pty);
  auto releasing = release_wrap_children(state);
  co_await std::move(releasing);
  // A closed channel is logged and the loop goes on, so one dead membership doesn't keep the
  // others from being told.
  for (auto& m : state.memberships) {
    if (m.commands.try_send(service::BridgeCommand::shutdown()) == net::TrySend::closed)
      log::warn(kWrapLogTarget, "failed to send WS shutdown in wrap cleanup",
                {log::field("workspace_id", m.workspace_id), log::field("error", "channel closed")});
  }
  // The agent may have left the cursor in the middle of a line; the leading "\r\n" starts this one
  // at column 0.
  operator_line("\r\n[agent-trellan] session ended\n");
  co_return;
}

}  // namespace

// The index picks the separator: the first name opens with a quote alone, later ones with comma,
// blank and quote. An empty list gives `[]`. Names go in as they are, so the banner passes the
// result through `escape_control_chars`.
std::string channel_list_text(const std::vector<std::string>& channels) {
  std::string out = "[";
  for (std::size_t i = 0; i < channels.size(); ++i) out += (i ? ", \"" : "\"") + channels[i] + "\"";
  return out + "]";
}

// Errors are returned only from start-up. The state is owned by this coroutine, and the references
// lent to the loop and to `shut_down` stay valid because both are awaited here.
asio::awaitable<Result<void>> run_wrap_async(std::string cli, std::vector<std::string> args,
                                             telemetry::TelemetryClient telemetry) {
  auto ex = co_await asio::this_coro::executor;
  auto state_ptr = std::make_unique<WrapLoopState>();
  WrapLoopState& state = *state_ptr;
  // 1.
  auto parsed = terminal::parse_cli_command(cli);
  if (!parsed.ok()) co_return std::move(parsed).error().context("invalid CLI command '" + cli + "'");
  state.program = parsed.value().program;
  state.program_args = parsed.value().args;
  // The caller's arguments follow those written in the command itself: parsed arguments {x} with
  // `args` {y} give {x, y}.
  state.program_args.insert(state.program_args.end(), args.begin(), args.end());
  // 2-3.
  state.started_at = Clock::now();
  state.telemetry_handle = std::move(telemetry);
  runtime::track_broker_start(state.telemetry_handle);
  ::setenv("CLAUDE_CODE_ENABLE_PROMPT_SUGGESTION", "false", 1);
  ::setenv("DISABLE_AUTOUPDATER", "1", 1);
  // 4-7.
  state.agent_name = platform::env_var("TRELLAN_AGENT_NAME").value_or(state.program);
  // The text is kept beside the list split from it, and the list is checked before anything
  // connects or starts.
  state.channel_text = channels_or_default(platform::env_var("TRELLAN_CHANNELS"));
  state.channels = runtime::split_on_comma(state.channel_text);
  if (auto refusal = types::channel_list_refusal(state.channels))
    co_return Error("invalid TRELLAN_CHANNELS: " + *refusal);
  state.skip_prompt = runtime::env_flag_enabled("TRELLAN_SKIP_PROMPT");
  // The name and channels may be a spawn request's, sent by any workspace member.
  operator_line("[agent-trellan] wrapping " + text::escape_control_chars(state.program) +
                " (agent: " + text::escape_control_chars(state.agent_name) +
                ", channels: " + text::escape_control_chars(channel_list_text(state.channels)) + ")\n");
  operator_line("[agent-trellan] set RUST_LOG=debug for verbose logging\n");
  // 8-10.
  std::error_code cwd_ec;
  // The `error_code` overload reports an unreadable working directory as a returned error, not as
  // an exception.
  state.project_dir = fs::current_path(cwd_ec);
  if (cwd_ec) co_return Error(cwd_ec.message() + " (os error " + std::to_string(cwd_ec.value()) + ")");
  auto paths = runtime::persistent_runtime_paths(state.project_dir, state.agent_name, std::nullopt);
  if (!paths.ok()) co_return std::move(paths).error();
  state.runtime_paths = std::move(paths).value();
  state.strict_agent_name = runtime::env_flag_enabled("TRELLAN_STRICT_AGENT_NAME");
  // 11.
  auto connecting = service::connect_trellan(state.channels, state.runtime_paths.state_path, state.agent_name,
                                             state.project_dir, std::nullopt, state.strict_agent_name, true);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) co_return std::move(connected).error();
  state.session = std::move(connected).value();
  log::debug(kWrapLogTarget, "connected to vossmere");
  // Added before the next line copies the handles, so the copies in `memberships`,
  // `memberships_by_id` and `default_membership` carry the agent's name too.
  for (auto& h : state.session.handles) h.self_names.insert(state.agent_name);
  state.memberships = state.session.handles;
  // 12.
  for (const auto& m : state.memberships) {
    auto registering = register_wrap_actions(m);
    co_await std::move(registering);
  }
  // `emplace` keeps the first handle should two have the same workspace id.
  for (const auto& m : state.memberships) state.memberships_by_id.emplace(m.workspace_id, m);
  // 13-14.
  const service::WorkspaceHandle* chosen = state.session.default_handle();
  // Must precede the dereference below: the session may have no default workspace.
  if (!chosen) co_return Error("no trellan workspace available for wrap mode");
  state.default_membership = *chosen;
  state.workspaces_json = workspaces_json_of(state.memberships);
  // Caught from before the agent starts, so a stop that comes early still
  // takes the shutdown steps and leaves no agent behind.
  WrapSignals signals;
  auto watched = watch_wrap_signals(ex, signals);
  if (!watched.ok()) co_return std::move(watched).error();
  // 15-16. The agent starts at the console's size and reads the console's
  // keys as they are typed; the console answers its queries when it can.
  state.console_tty_fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  // A local of the coroutine: it lasts through the loop and `shut_down`, and an early return below
  // destroys it as well.
  RawConsoleInput raw_console;
  const terminal::ConsoleSize size = start_size(state.console_tty_fd);
  terminal::PtySpawnOptions spawn_options;
  // Set only when the console can't answer, so a query doesn't get two replies.
  spawn_options.answer_queries = !console_answers_queries();
  auto spawned =
      terminal::spawn_pty_session(state.program, state.program_args, size.rows, size.cols, spawn_options);
  if (!spawned.ok()) co_return std::move(spawned).error();
  // From here on `agent_pty` is set, which `shut_down` relies on.
  state.agent_pty = std::move(spawned).value();
  operator_line("[agent-trellan] ready\n");
  // 17. The reader threads are detached: each ends when its channel closes.
  {
    // The receiver stays with the session and the sender moves into the thread, which thus holds
    // no reference to `state`.
    auto [tx, rx] = terminal::make_channel<std::string>(kKeystrokeCapacity);
    state.keystrokes = std::move(rx);
    std::thread([tx = std::move(tx)]() mutable { terminal::pump_console_input(std::move(tx), 0); }).detach();
  }
  // 18-19.
  auto now = Clock::now();
  // The schedules are started afresh from one common instant. Their initial values date from the
  // construction of `state`, before the connection was made, and that time would otherwise count
  // towards the first ticks.
  state.auto_enter = terminal::AutoEnterState(now);
  state.nudge_interval = net::IntervalSchedule(std::chrono::seconds(2), now);
  state.delivery_interval = net::IntervalSchedule(std::chrono::milliseconds(50), now);
  state.echo_interval = net::IntervalSchedule(std::chrono::milliseconds(200), now);
  state.children_interval = net::IntervalSchedule(std::chrono::seconds(5), now);
  // 20.
  {
    auto [tx, rx] = terminal::make_channel<terminal::ConsoleResized>(kResizeCapacity);
    state.resize_events = std::move(rx);
    // Copied out so that the detached thread captures a plain number; a reference to `state` could
    // outlive it.
    const int tty_fd = state.console_tty_fd;
    std::thread([tx = std::move(tx), tty_fd]() mutable {
      terminal::watch_console_size(std::move(tx), [tty_fd] { return console_size(tty_fd); });
    }).detach();
  }
  state.running = true;
  // 21.
  auto looping = run_wrap_loop(state, signals);
  // Returns once `running` is cleared; only then may the shutdown take the agent and the children
  // away from the handlers.
  co_await std::move(looping);
  auto ending = shut_down(state);
  co_await std::move(ending);
  // Neither the loop nor `shut_down` returns a result, so a session that got this far ends with
  // ok. An exception from them reaches `run_wrap`, which turns it into an error.
  co_return ok();
}

}  // namespace atb::wrap
