#pragma once
// The worker's command line, environment and folder, as one pure function of
// the effective spec, the spawn's inputs and what the spawn awaited (MCP
// arguments, session, model). The three worker shapes:
//   pty --agent-name=N [--idle-threshold-secs S] PROGRAM [-- [FLAG] [--model M] MCP... ARGS... [resume ID]]
//   headless --agent-name=N claude|opencode [-- [--model M] MCP... ARGS...]
//   app-server --agent-name=N --protocol=P --endpoint=E --session-id=ID [--host-pid PID] --release R
// Outside values are attached with "=", so one that begins with "-" is never
// read as an option of the worker.

#include <optional>
#include <string>
#include <vector>

#include "broker/types/agent_spec.hpp"
#include "broker/worker/worker_registry.hpp"
#include "common/child_process.hpp"
#include "common/error.hpp"

namespace atb::worker {

enum class WorkerKind { Pty, Headless, AppServer };

// What the agent's `AgentSpec` fixes before anything is awaited.
struct WorkerShape {
  WorkerKind kind = WorkerKind::Pty;
  std::string program;                  // the agent program word (pty), or the provider word (headless)
  std::string family;                   // its file name, lower-cased
  std::vector<std::string> agent_args;  // program's own words, then the extra arguments
  NameValueList extra_env;              // harness env, or app-server credentials
};

// Chooses the kind from the harness, else the runtime, and splits the command.
Result<WorkerShape> describe_worker(const types::AgentSpec& spec);

// The spec as the worker will run it (runtime, session, cwd from the harness).
types::AgentSpec effective_spec_before_prep(const types::AgentSpec& spec);

struct LaunchPrep {
  std::vector<std::string> agent_args;  // after model rewrite and session id
  std::vector<std::string> mcp_args;
  std::optional<std::string> model;       // for "--model"
  std::vector<std::string> session_args;  // "resume", ID
};

struct WorkerLaunch {
  std::vector<std::string> args;  // after the program path
  child::EnvList env;
  std::optional<std::string> cwd;
};

// "--dangerously-skip-permissions", "--dangerously-bypass-approvals-and-sandbox", "--yolo", or none.
std::optional<std::string> permission_bypass_flag(const std::string& family,
                                                  const std::vector<std::string>& args);

// Codex starts a shared app-server daemon in a session of its own that
// would outlive the agent; an agent of ours runs without it, unless its own
// arguments say otherwise.
std::vector<std::string> daemon_start_args(const std::string& family, const std::vector<std::string>& args);

// Why Claude Code would end at once: run as root with its permission checks
// bypassed, it accepts that only with IS_SANDBOX=1 in its environment. The
// program's own words and what the user can do; nothing for other programs.
std::optional<std::string> root_bypass_refusal(const WorkerShape& shape, const WorkerLaunch& launch,
                                               bool as_root);

// The PATH of the worker's environment, as `build_worker_launch` makes it
// (the agent program is looked up there), or nothing when it holds none.
std::optional<std::string> worker_search_path(const WorkerShape& shape, const NameValueList& base_env,
                                              const child::EnvList& inherited);

// `inherited` is the broker's own environment.
WorkerLaunch build_worker_launch(const types::AgentSpec& spec, const WorkerShape& shape,
                                 const SpawnInputs& inputs, const NameValueList& base_env,
                                 const child::EnvList& inherited, const LaunchPrep& prep);

// The command of a worker made cheap to start, when its small program is
// beside `program`: `program pty ARGS` becomes `agent-trellan-broker-pty
// ARGS`, `program headless ARGS` becomes `agent-trellan-broker-headless ARGS`
// and `program app-server ARGS` becomes `agent-trellan-broker-headless
// app-server ARGS`; left as it is otherwise. (A small program hands itself
// back to the main one when a usage event is to be sent.)
void prefer_small_program(std::string& program, std::vector<std::string>& args);

}  // namespace atb::worker
