// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include "broker/mcp/agent_mcp.hpp"
#include "broker/terminal/pty_session.hpp"
#include "broker/worker/agent_args.hpp"
#include "broker/worker/child_release.hpp"
#include "broker/worker/codex_models.hpp"
#include "broker/worker/headless_runs.hpp"
#include "broker/worker/launch.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "broker/worker/worker_registry.hpp"
#include "broker/worker/worker_start.hpp"
#include "common/descriptors.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"

namespace atb::worker {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "trellan_broker::worker";

std::string opt_text(const std::optional<std::string>& v) {
  return v.value_or("");
}

// Steps 5.3 to 5.7 (PTY) and 6 (headless): what the spawn awaits.
asio::awaitable<Result<LaunchPrep>> prepare_launch(const SpawnContext& registry, const SpawnInputs& inputs,
                                                   types::AgentSpec& spec, const WorkerShape& shape) {
  // Model and session id are written into the caller's spec as they become known, while argument
  // changes gather in prep and shape stays as described. The PTY steps come first because the MCP
  // setup and the model lookup further down read the arguments they leave.
  LaunchPrep prep;
  prep.agent_args = shape.agent_args;
  const auto& limits = registry.limits;
  if (shape.kind == WorkerKind::Pty) {
    auto rewriting = rewrite_codex_model_arg(shape.program, shape.family, spec.name, prep.agent_args,
                                             limits.codex_catalog);
    if (auto fallback = co_await std::move(rewriting)) spec.model = *fallback;
    // Searching backwards from position 0 can match only at the start: "claude" and "claude:x"
    // pass, "claude-x" does not.
    const bool claude = shape.family == "claude" || shape.family.rfind("claude:", 0) == 0;
    if (!spec.session_id && claude) {
      spec.session_id = ensure_claude_session_id(prep.agent_args);
    } else if (!spec.session_id && shape.family == "codex") {
      // Two outcomes are acted on: a session named in the arguments lends its id, and no resume
      // target at all may lead to creating one. Any other kind leaves the spec without an id.
      auto target = codex_resume_target(prep.agent_args);
      if (target.kind == CodexResumeTarget::Kind::Session) {
        spec.session_id = target.session_id;
      } else if (target.kind == CodexResumeTarget::Kind::None) {
        if (codex_has_positional(prep.agent_args)) {
          log::debug(kTarget,
                     "not pre-creating Codex session because args contain a positional prompt or subcommand",
                     {log::field("worker", spec.name)});
        } else if (registry.create_codex_session) {
          CodexSessionRequest request{shape.program, spec.cwd.value_or("."), registry.base_env,
                                      prep.agent_args};
          auto creating = registry.create_codex_session(std::move(request));
          auto created = co_await std::move(creating);
          if (created.ok()) {
            log::info(kTarget, "created resumable Codex session for spawned PTY",
                      {log::field("worker", spec.name), log::field("session_id", *created)});
            spec.session_id = *created;
            // Kept apart from agent_args, so the MCP setup and the model lookup below do not see
            // these words; build_worker_launch receives them with the rest of prep. A created id
            // abc gives "resume", "abc".
            prep.session_args = {"resume", *created};
          } else {
            // Not fatal: spec.session_id and session_args stay empty and the launch goes on.
            log::warn(kTarget, "failed to pre-create resumable Codex session; spawning without sessionId",
                      {log::field("worker", spec.name), log::field("error", created.error().chain_text())});
          }
        }
      }
    }
    if (auto flag = permission_bypass_flag(shape.family, prep.agent_args)) {
      log::warn(kTarget, "auto-injecting permission-bypass flag for spawned agent",
                {log::field("worker", spec.name), log::field("flag", *flag)});
    }
  }
  // Done for PTY and headless workers alike. A failed MCP setup ends the spawn, unlike a failed
  // Codex session above.
  if (!inputs.skip_trellan_prompt) {
    mcp::McpSetup setup;
    setup.cli = shape.program;
    setup.agent_name = spec.name;
    setup.existing_args = prep.agent_args;
    setup.cwd = spec.cwd.value_or(".");
    setup.identity.api_key = find_named_entry(registry.base_env, "TRELLAN_API_KEY");
    setup.identity.base_url = find_named_entry(registry.base_env, "TRELLAN_BASE_URL");
    setup.identity.workspaces_json = find_named_entry(registry.base_env, "TRELLAN_WORKSPACES_JSON");
    setup.identity.default_workspace = find_named_entry(registry.base_env, "TRELLAN_DEFAULT_WORKSPACE");
    setup.identity.agent_token = inputs.agent_token;
    setup.result = inputs.result_endpoint;
    auto configuring =
        mcp::configure_agent_mcp_for_cli(std::move(setup), {limits.mcp_add, limits.mcp_remove});
    auto mcp_args = co_await std::move(configuring);
    if (!mcp_args.ok()) co_return std::move(mcp_args).error();
    prep.mcp_args = std::move(mcp_args).value();
  }
  // Looked up last, when spec.model may already hold the fallback from the rewrite. An empty
  // answer leaves spec.model as it was, so a known model is not wiped.
  auto resolving = resolve_agent_model(shape.program, shape.family, spec.name, prep.agent_args, spec.model,
                                       limits.codex_catalog);
  prep.model = co_await std::move(resolving);
  if (prep.model) spec.model = prep.model;
  co_return prep;
}

}  // namespace

// prepare_worker gets this instead of the registry, so it cannot check a name against the running
// workers or add one; start_prepared_worker does both.
SpawnContext spawn_context(const WorkerRegistry& registry) {
  return SpawnContext{registry.worker_program, registry.base_env, registry.create_codex_session,
                      registry.limits, registry.agents_run_as_root};
}

// Returns the reason a name cannot be used, or nothing when it is free at this moment. The answer
// holds only until the next suspension, which is why spawn_worker asks before the preparation and
// start_prepared_worker asks again after it. A name still in registry.starting is refused too, so
// a caller that reserved it there must take it out before calling start_prepared_worker.
std::optional<std::string> spawn_name_refusal(const WorkerRegistry& registry, const std::string& name) {
  // Every way in (local API, service, restarts) meets this before the name is used.
  if (auto refusal = types::agent_name_refusal(name)) return refusal;
  // A worker still being released or still being prepared keeps its name.
  if (registry.workers.count(name) || registry.releasing->contains(name) || registry.starting.count(name))
    return "agent '" + name + "' already exists";
  // Refused before anything of it is made (a registration, MCP files), when
  // its descriptors and those of the starts in flight would eat the API's.
  if (auto refusal = descriptors::worker_start_refusal(registry.starting.size()))
    return "failed to spawn worker: " + *refusal;
  return std::nullopt;
}

// Turns a request into a command ready to run, without starting the worker or entering it in the
// roster. The parameters are taken by value because the coroutine uses them after it has been
// suspended. The checks that need no waiting come before prepare_launch, so a bad name, channel
// list, program or endpoint is refused before a session or MCP setup is made for it.
asio::awaitable<Result<PreparedWorker>> prepare_worker(SpawnContext context, SpawnInputs inputs) {
  const std::string name = inputs.spec.name;
  if (auto refusal = types::agent_name_refusal(name)) co_return Error(std::move(*refusal));
  if (auto refusal = types::channel_list_refusal(inputs.spec.channels)) co_return Error(std::move(*refusal));
  log::info(kTarget, "spawning worker",
            {log::field("target", "broker::spawn"), log::field("name", name),
             log::field("cli", opt_text(inputs.spec.cli)),
             log::field("runtime", inputs.spec.runtime == types::AgentRuntime::Pty ? "pty" : "headless"),
             log::field("parent", opt_text(inputs.parent)), log::field("cwd", opt_text(inputs.spec.cwd))});

  // A configured worker program wins; otherwise the broker's own executable is run as the worker.
  std::optional<std::string> program = context.worker_program;
  if (!program) program = platform::current_executable_path();
  if (!program) co_return Error("cannot read /proc/self/exe").context("failed to locate current executable");

  auto described = describe_worker(inputs.spec);
  if (!described.ok()) co_return std::move(described).error();
  const WorkerShape shape = std::move(described).value();
  // A separate copy, which prepare_launch may change; inputs.spec keeps what was asked for.
  types::AgentSpec spec = effective_spec_before_prep(inputs.spec);
  const auto inherited = child::current_environment();
  if (shape.kind == WorkerKind::Pty) {
    // Refused with its reason now, rather than by a worker that starts and ends at once.
    auto missing = terminal::pty_program_missing(
        shape.program, worker_search_path(shape, context.base_env, inherited), spec.cwd);
    if (missing) co_return Error(std::move(*missing));
  }
  std::optional<std::uint32_t> host_pid;
  if (shape.kind == WorkerKind::AppServer) {
    // Relies on the AppServer kind being given only to a spec whose harness config has a headless
    // part, as neither dereference is checked.
    const auto& harness = *spec.harness_config->headless();
    auto valid = validate_app_server_endpoint(harness);
    if (!valid.ok()) co_return std::move(valid).error();
    if (harness.host) host_pid = harness.host->pid;
  }

  // An app-server worker skips the preparation, and build_worker_launch then gets this default
  // value.
  LaunchPrep prep;
  if (shape.kind != WorkerKind::AppServer) {
    auto preparing = prepare_launch(context, inputs, spec, shape);
    auto prepared = co_await std::move(preparing);
    if (!prepared.ok()) co_return std::move(prepared).error();
    prep = std::move(prepared).value();
  }

  WorkerLaunch launch = build_worker_launch(spec, shape, inputs, context.base_env, inherited, prep);
  // Judged on the finished launch, and before its arguments and environment are moved into the
  // command below.
  if (auto refusal = root_bypass_refusal(shape, launch, context.agents_run_as_root))
    co_return Error(std::move(*refusal));
  // Every worker starts the small program of its kind beside this one, when it is there.
  prefer_small_program(*program, launch.args);
  child::ChildCommand command{*program, std::move(launch.args)};
  command.env = std::move(launch.env);
  if (launch.cwd) command.cwd = *launch.cwd;
  PreparedWorker prepared;
  prepared.name = name;
  prepared.spec = std::move(spec);
  prepared.command = std::move(command);
  prepared.headless = shape.kind == WorkerKind::Headless;
  prepared.host_pid = host_pid;
  prepared.parent = inputs.parent;
  prepared.workspace_id = inputs.workspace_id;
  co_return prepared;
}

// Starts the process, enters the worker in the roster and sends it init_worker, in that order;
// success is reported only once that frame is written. If the write fails, the entry is taken out
// again and the process killed. The registry is held by reference across the awaits, so it must
// outlive the call.
asio::awaitable<Result<types::AgentSpec>> start_prepared_worker(WorkerRegistry& registry,
                                                                PreparedWorker prepared) {
  const std::string name = prepared.name;
  if (auto refusal = spawn_name_refusal(registry, name)) co_return Error(std::move(*refusal));
  const bool headless = prepared.headless;
  // The command is copied here because the next step moves it away. For other workers the pointer
  // stays null.
  std::shared_ptr<HeadlessRuns> runs;
  // Every further message of a headless agent runs a worker like this one.
  if (headless) runs = std::make_shared<HeadlessRuns>(HeadlessRuns{prepared.command});
  auto starting = start_worker_process(registry, name, std::move(prepared.command), headless);
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return std::move(started).error();

  // A copy of its own, since the original moves into the handle. The handle may leave the map
  // while the frame is being written, yet the spec is still needed for the return value.
  const types::AgentSpec spec = prepared.spec;
  WorkerHandle handle;
  handle.child = std::move(started->child);
  handle.spec = std::move(prepared.spec);
  handle.parent = std::move(prepared.parent);
  handle.workspace_id = std::move(prepared.workspace_id);
  handle.stdin = std::move(started->stdin);
  handle.host_pid = prepared.host_pid;
  handle.output_finished = std::move(started->output_finished);
  handle.log = std::move(started->log);
  handle.headless = std::move(runs);
  handle.started_at = handle.last_activity = SteadyClock::now();
  // Must come before the init frame, because write_worker_frame is given the registry and a name,
  // not the handle.
  registry.workers.insert_or_assign(name, std::move(handle));
  ++registry.roster_changes;

  nlohmann::json payload = nlohmann::json::object();
  payload["agent"] = types::agent_spec_to_value(spec);
  auto writing = write_worker_frame(registry, name, "init_worker", std::nullopt, std::move(payload));
  auto written = co_await std::move(writing);
  if (!written.ok()) {
    // Reported as never started: the name is freed and the process ended,
    // so no crash is reaped later for it.
    auto it = registry.workers.find(name);
    // Looked up afresh, as the map may have changed during the await. If the entry is gone, there
    // is nothing left to end here.
    if (it != registry.workers.end()) {
      // Moved out and erased before the kill is awaited, so no iterator into the map is held
      // across the suspension and the name does not wait for the process to end. The roster
      // counter moves again: a start that fails here adds two in all, one for the entry and one
      // for its removal.
      WorkerHandle failed = std::move(it->second);
      registry.workers.erase(it);
      ++registry.roster_changes;
      if (failed.stdin) failed.stdin->close();
      auto killing = kill_child_and_wait(failed.child, registry.limits.init_kill);
      co_await std::move(killing);
    }
    co_return std::move(written).error();
  }
  log::info(kTarget, "worker spawned and initialised",
            {log::field("target", "broker::spawn"), log::field("name", name)});
  co_return spec;
}

// Runs the whole spawn in one call. The name is checked first to spare a refused spawn the awaited
// preparation, and before inputs is moved from. This path does not enter the name in
// registry.starting.
asio::awaitable<Result<types::AgentSpec>> spawn_worker(WorkerRegistry& registry, SpawnInputs inputs) {
  if (auto refusal = spawn_name_refusal(registry, inputs.spec.name)) co_return Error(std::move(*refusal));
  auto preparing = prepare_worker(spawn_context(registry), std::move(inputs));
  auto prepared = co_await std::move(preparing);
  if (!prepared.ok()) co_return std::move(prepared).error();
  auto starting = start_prepared_worker(registry, std::move(prepared).value());
  co_return co_await std::move(starting);
}

}  // namespace atb::worker
