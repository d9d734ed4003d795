/*
 * Turns an agent spec into the command line, environment and working directory of its worker
 * process. describe_worker reduces the spec to a shape (kind, program, family, arguments, extra
 * variables), and build_worker_launch joins that shape with the prepared arguments and the
 * environment layers. root_bypass_refusal judges the finished launch, so it comes after the build,
 * while worker_search_path needs only the shape and the same environment lists.
 * prefer_small_program works on a finished argument list whose first word is the mode. The
 * functions share no mutable state; what they agree on is the order in which environment layers
 * override each other.
 */
#include "broker/worker/launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "broker/mcp/server_command.hpp"
#include "broker/terminal/command_parse.hpp"
#include "common/program_files.hpp"
#include "common/unicode.hpp"

namespace atb::worker {

namespace {

// The order is fixed: describe_worker picks type, token, username and password by index 0 to 3.
constexpr const char* kAuthNames[] = {
    "AGENT_TRELLAN_APP_SERVER_AUTH_TYPE", "AGENT_TRELLAN_APP_SERVER_AUTH_TOKEN",
    "AGENT_TRELLAN_APP_SERVER_AUTH_USERNAME", "AGENT_TRELLAN_APP_SERVER_AUTH_PASSWORD"};

bool is_auth_name(const std::string& name) {
  return std::any_of(std::begin(kAuthNames), std::end(kAuthNames), [&](const char* n) { return name == n; });
}

// A later value for the same name wins.
void set_env(child::EnvList& env, const std::string& name, const std::string& value) {
  // Overwriting in place keeps the entry's position and adds no second one for the name.
  for (auto& [k, v] : env) {
    if (k == name) {
      v = value;
      return;
    }
  }
  env.emplace_back(name, value);
}

// Removes every entry of that name, duplicates included.
void remove_env(child::EnvList& env, std::string_view name) {
  env.erase(std::remove_if(env.begin(), env.end(), [&](const auto& p) { return p.first == name; }),
            env.end());
}

// A substring test, so "full-auto" is found in "--full-auto" as well as in "--full-auto=true".
bool any_contains(const std::vector<std::string>& args, std::string_view part) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return a.find(part) != std::string::npos; });
}

// A spec without a policy detaches.
std::string release_word(const std::optional<types::HarnessReleasePolicy>& release) {
  switch (release.value_or(types::HarnessReleasePolicy::Detach)) {
    case types::HarnessReleasePolicy::Abort:
      return "abort";
    case types::HarnessReleasePolicy::Delete:
      return "delete";
    case types::HarnessReleasePolicy::Detach:
      break;
  }
  return "detach";
}

}  // namespace

// A harness config outranks `runtime`: a spec with a pty harness and a headless runtime is still
// parsed as a terminal command. Without one, the pty runtime needs `cli` and the headless runtime
// needs `provider`; either one missing is an error.
Result<WorkerShape> describe_worker(const types::AgentSpec& spec) {
  WorkerShape shape;
  std::string command_text;
  std::vector<std::string> extra_args;
  bool harness_command = false;
  if (spec.harness_config && spec.harness_config->pty()) {
    const auto& pty = *spec.harness_config->pty();
    command_text = pty.command;
    extra_args = pty.args;
    harness_command = true;
    if (pty.env)
      for (const auto& [k, v] : *pty.env) shape.extra_env.emplace_back(k, v);
  } else if (spec.harness_config && spec.harness_config->headless()) {
    shape.kind = WorkerKind::AppServer;
    const auto& h = *spec.harness_config->headless();
    if (h.auth) {
      const auto& auth = *h.auth;
      const char* type = auth.type == types::AppServerAuthType::Bearer  ? "bearer"
                         : auth.type == types::AppServerAuthType::Basic ? "basic"
                                                                        : "none";
      // The type is written even when it is "none", the credentials only when present. They go
      // through the environment, which keeps them out of the argument list.
      shape.extra_env.emplace_back(kAuthNames[0], type);
      if (auth.token) shape.extra_env.emplace_back(kAuthNames[1], *auth.token);
      if (auth.username) shape.extra_env.emplace_back(kAuthNames[2], *auth.username);
      if (auth.password) shape.extra_env.emplace_back(kAuthNames[3], *auth.password);
    }
    // Program and family stay unset: build_worker_launch takes the endpoint details from the
    // harness config instead.
    return shape;
  } else if (spec.runtime == types::AgentRuntime::Pty) {
    if (!spec.cli) return Error("pty runtime requires `cli`");
    command_text = *spec.cli;
    extra_args = spec.args;
  } else {
    if (!spec.provider) return Error("headless runtime requires `provider`");
    shape.kind = WorkerKind::Headless;
    shape.program = *spec.provider == types::HeadlessProvider::Claude ? "claude" : "opencode";
    shape.family = shape.program;
    shape.agent_args = spec.args;
    return shape;
  }
  auto parsed = terminal::parse_cli_command(command_text);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(
        (harness_command ? "invalid harness command '" : "invalid CLI command '") + command_text + "'");
  }
  // The worker reads a first word that begins with "-" as one of its own options.
  if (!parsed->program.empty() && parsed->program.front() == '-') {
    return Error("the program word must not begin with '-'")
        .context((harness_command ? "invalid harness command '" : "invalid CLI command '") + command_text +
                 "'");
  }
  shape.program = parsed->program;
  // Lower case and without the directory, so "/usr/bin/Claude" gives "claude" and matches the
  // family tests below.
  shape.family = unicode::to_lower(terminal::command_file_name(parsed->program));
  shape.agent_args = parsed->args;
  // Words from the command text come before the separate arguments: "claude --verbose" with {"-c"}
  // gives {"--verbose", "-c"}.
  shape.agent_args.insert(shape.agent_args.end(), extra_args.begin(), extra_args.end());
  return shape;
}

// Works on a copy. For a pty harness the spec's own session and directory win and the harness only
// fills gaps; for a headless harness the harness session always replaces the spec's.
types::AgentSpec effective_spec_before_prep(const types::AgentSpec& in) {
  types::AgentSpec spec = in;
  if (spec.harness_config && spec.harness_config->pty()) {
    const auto& pty = *spec.harness_config->pty();
    spec.runtime = types::AgentRuntime::Pty;
    if (!spec.session_id) spec.session_id = pty.session_id;
    if (!spec.cwd) spec.cwd = pty.cwd;
  } else if (spec.harness_config && spec.harness_config->headless()) {
    spec.runtime = types::AgentRuntime::Headless;
    spec.session_id = spec.harness_config->headless()->session_id;
  }
  return spec;
}

// None means there is nothing to add: either the family has no known flag or the arguments already
// carry one, which must not be doubled.
std::optional<std::string> permission_bypass_flag(const std::string& family,
                                                  const std::vector<std::string>& args) {
  if (family == "claude" || family.rfind("claude:", 0) == 0) {
    if (any_contains(args, "dangerously-skip-permissions")) return std::nullopt;
    return "--dangerously-skip-permissions";
  }
  if (family == "codex") {
    if (any_contains(args, "dangerously-bypass") || any_contains(args, "full-auto")) return std::nullopt;
    return "--dangerously-bypass-approvals-and-sandbox";
  }
  if (family == "gemini") {
    // Whole words are compared here because "-y" is too short for a substring test: it would also
    // match "--name=my-year".
    if (std::any_of(args.begin(), args.end(),
                    [](const std::string& a) { return a == "-y" || a == "--yolo"; }))
      return std::nullopt;
    return "--yolo";
  }
  return std::nullopt;
}

std::vector<std::string> daemon_start_args(const std::string& family, const std::vector<std::string>& args) {
  // A caller who mentions the setting, with whatever value, keeps control of it.
  if (family != "codex" || any_contains(args, "daemon_auto_start")) return {};
  return {"-c", "features.daemon_auto_start=false"};
}

// None means the launch may go ahead. It reads the finished arguments, so a flag added by
// build_worker_launch counts as much as one the user gave.
std::optional<std::string> root_bypass_refusal(const WorkerShape& shape, const WorkerLaunch& launch,
                                               bool as_root) {
  if (!as_root) return std::nullopt;
  const bool claude = shape.family == "claude" || shape.family.rfind("claude:", 0) == 0;
  if (!claude) return std::nullopt;
  // The headless worker always runs claude with the bypass.
  const bool bypass = shape.kind == WorkerKind::Headless ||
                      std::any_of(launch.args.begin(), launch.args.end(), [](const std::string& a) {
                        // The mode can arrive as a word of its own after "--permission-mode" or
                        // joined to it with "=", so both spellings are tested.
                        return a.find("dangerously-skip-permissions") != std::string::npos ||
                               a == "bypassPermissions" || a == "--permission-mode=bypassPermissions";
                      });
  if (!bypass) return std::nullopt;
  // Only the exact value "1" lifts the refusal; "true" does not.
  for (const auto& [k, v] : launch.env)
    if (k == "IS_SANDBOX" && v == "1") return std::nullopt;
  return std::string(
      "claude would exit at once: \"--dangerously-skip-permissions cannot be used with root/sudo "
      "privileges for security reasons\". Run the broker as another user, or, where it runs in a "
      "container or sandbox, set IS_SANDBOX=1 in its environment");
}

// Finds the PATH the worker will get before its environment is built. The lists are searched in
// the reverse of the order build_worker_launch applies them, so a change to the layers there must
// be made here too.
std::optional<std::string> worker_search_path(const WorkerShape& shape, const NameValueList& base_env,
                                              const child::EnvList& inherited) {
  // The later of these wins there; nothing after them sets PATH.
  for (const auto* list : {&shape.extra_env, &base_env, &inherited})
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      if (it->first == "PATH") return it->second;
  return std::nullopt;
}

// For an app server, `spec` must be the one the shape came from: its headless harness config is
// read without a check.
WorkerLaunch build_worker_launch(const types::AgentSpec& spec, const WorkerShape& shape,
                                 const SpawnInputs& inputs, const NameValueList& base_env,
                                 const child::EnvList& inherited, const LaunchPrep& prep) {
  WorkerLaunch launch;
  auto& a = launch.args;
  const bool app_server = shape.kind == WorkerKind::AppServer;
  switch (shape.kind) {
    case WorkerKind::Pty: {
      a = {"pty", "--agent-name=" + spec.name};
      if (inputs.idle_threshold_secs) {
        a.push_back("--idle-threshold-secs");
        a.push_back(std::to_string(*inputs.idle_threshold_secs));
      }
      a.push_back(shape.program);
      // The flags are judged against the prepared arguments, since those are what is passed on;
      // the shape's own list is not read here.
      auto flag = permission_bypass_flag(shape.family, prep.agent_args);
      auto daemon = daemon_start_args(shape.family, prep.agent_args);
      if (flag || !daemon.empty() || prep.model || !prep.agent_args.empty() || !prep.mcp_args.empty() ||
          !prep.session_args.empty()) {
        // Separates the worker's options from the agent's and is left out when nothing follows.
        // Codex with model "gpt-5.4" and argument "hi" gives: codex --
        // --dangerously-bypass-approvals-and-sandbox --model gpt-5.4 -c
        // features.daemon_auto_start=false hi.
        a.push_back("--");
        if (flag) a.push_back(*flag);
        if (prep.model) {
          a.push_back("--model");
          a.push_back(*prep.model);
        }
        a.insert(a.end(), prep.mcp_args.begin(), prep.mcp_args.end());
        a.insert(a.end(), daemon.begin(), daemon.end());
        a.insert(a.end(), prep.agent_args.begin(), prep.agent_args.end());
        a.insert(a.end(), prep.session_args.begin(), prep.session_args.end());
      }
      break;
    }
    case WorkerKind::Headless: {
      // No bypass flag, daemon setting or session arguments are added for this kind.
      a = {"headless", "--agent-name=" + spec.name, shape.program};
      if (prep.model || !prep.agent_args.empty() || !prep.mcp_args.empty()) {
        a.push_back("--");
        if (prep.model) {
          a.push_back("--model");
          a.push_back(*prep.model);
        }
        a.insert(a.end(), prep.mcp_args.begin(), prep.mcp_args.end());
        a.insert(a.end(), prep.agent_args.begin(), prep.agent_args.end());
      }
      break;
    }
    case WorkerKind::AppServer: {
      const auto& h = *spec.harness_config->headless();
      a = {"app-server", "--agent-name=" + spec.name, "--protocol=" + h.protocol, "--endpoint=" + h.endpoint,
           "--session-id=" + h.session_id};
      if (h.host && h.host->pid) {
        a.push_back("--host-pid");
        a.push_back(std::to_string(*h.host->pid));
      }
      a.push_back("--release");
      a.push_back(release_word(h.release));
      break;
    }
  }

  // Layers go from weakest to strongest: inherited, base, the spec's own, the result endpoint,
  // then the agent's identity. With PATH in both inherited and base, the base value stays.
  child::EnvList& env = launch.env;
  // An app server gets its credentials from its own spec alone. Otherwise a token in the broker's
  // environment could reach a server whose spec says "none".
  for (const auto& [k, v] : inherited)
    if (!(app_server && is_auth_name(k))) env.emplace_back(k, v);
  for (const auto& [k, v] : base_env)
    if (!(app_server && is_auth_name(k))) set_env(env, k, v);
  for (const auto& [k, v] : shape.extra_env) set_env(env, k, v);
  if (inputs.result_endpoint)
    for (const auto& [k, v] : mcp::result_env_vars(*inputs.result_endpoint)) set_env(env, k, v);
  if (shape.kind == WorkerKind::Pty && !inputs.skip_trellan_prompt) {
    if (inputs.agent_token) set_env(env, "TRELLAN_AGENT_TOKEN", *inputs.agent_token);
    set_env(env, "TRELLAN_AGENT_NAME", spec.name);
    set_env(env, "TRELLAN_AGENT_TYPE", "agent");
    set_env(env, "TRELLAN_STRICT_AGENT_NAME", "1");
  }
  // Done after all layers, so no source can bring the variable back.
  remove_env(env, "CLAUDECODE");
  launch.cwd = spec.cwd;
  return launch;
}

// Changes both values or neither. With "/opt/bin/broker" and {"pty", "--agent-name=a", "bash"}, an
// executable small program in /opt/bin is used and "pty" is dropped; if it is absent, the full
// program keeps its mode word.
void prefer_small_program(std::string& program, std::vector<std::string>& args) {
  if (args.empty()) return;
  // A reference into `args`, so it must not be read once the first element has been erased.
  const std::string& mode = args.front();
  const char* small = mode == "pty"                                ? programs::kPtyWorkerProgram
                      : mode == "headless" || mode == "app-server" ? programs::kHeadlessWorkerProgram
                                                                   : nullptr;
  if (!small) return;
  std::string beside = (std::filesystem::path(program).parent_path() / small).string();
  if (::access(beside.c_str(), X_OK) != 0) return;
  program = std::move(beside);
  // The headless program serves two modes and is told which by the second.
  if (mode != "app-server") args.erase(args.begin());
}

}  // namespace atb::worker
