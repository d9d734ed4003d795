/*
 * Turns a spawn request into an `AgentSpec` and builds the texts around a spawn: the registration
 * warning and the continuity preamble. Parsing settles the runtime first, because whether the CLI
 * name lands in `provider` or in `cli` depends on it. The continuity functions chain:
 * `continuity_text` renders the record and `task_with_continuity` puts the task after it. Nothing
 * here does I/O or keeps state between calls.
 */
#include "broker/requests/spawn_options.hpp"

#include "common/unicode.hpp"

namespace atb::requests {

namespace {

std::string_view runtime_text(types::AgentRuntime runtime) {
  return runtime == types::AgentRuntime::Headless ? "headless" : "pty";
}

// Resumes after the inserted text, so a `to` that contains `from` is not replaced again. `from`
// must not be empty, as an empty pattern matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A record that is no object, a missing key and a value of another type all give the fallback. A
// string that is present but empty is returned as it is.
std::string string_or(const nlohmann::json& record, const char* key, std::string fallback) {
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

}  // namespace

Result<types::AgentSpec> parse_spawn_request_options(const runtime::api_request::Spawn& request,
                                                     const std::vector<std::string>& default_channels) {
  types::AgentSpec spec;
  spec.channels = request.channels.empty() ? default_channels : request.channels;

  std::optional<types::AgentRuntime> transport;
  // A blank transport counts as not given, and " PTY " is read as "pty".
  if (request.transport && !unicode::is_blank(*request.transport)) {
    auto text = unicode::to_ascii_lower(unicode::trim(*request.transport));
    if (text == "headless")
      transport = types::AgentRuntime::Headless;
    else if (text == "pty")
      transport = types::AgentRuntime::Pty;
    else
      return Error("unsupported transport '" + text + "' (expected 'pty' or 'headless')");
  }

  std::optional<types::ResolvedHarnessConfig> harness;
  if (request.harness_config) {
    auto parsed = types::parse_resolved_harness_config(*request.harness_config);
    if (!parsed.ok()) return Error("Invalid harnessConfig: " + parsed.error().to_string());
    harness = std::move(*parsed);
  }
  // Dereferences `harness`, so call it only once `harness` is known to be set; both uses below
  // test that first.
  const auto harness_runtime = [&] {
    return harness->is_pty() ? types::AgentRuntime::Pty : types::AgentRuntime::Headless;
  };
  if (transport && harness && harness_runtime() != *transport)
    return Error("harnessConfig runtime '" + std::string(runtime_text(harness_runtime())) +
                 "' does not match requested transport '" + std::string(runtime_text(*transport)) + "'");
  // When both are given they agree by now, so the order only matters when one is missing.
  spec.runtime = transport ? *transport : harness ? harness_runtime() : types::AgentRuntime::Pty;

  if (request.restart_policy) {
    auto policy = types::restart_policy_from_value(*request.restart_policy);
    if (!policy.ok()) return Error(policy.error().to_string()).context("invalid restart_policy");
    spec.restart_policy = std::move(*policy);
  }

  // The same default as in `carry_out`, which registers the agent under its own copy of the CLI
  // name; change both together.
  const std::string cli = request.cli.value_or("claude");
  // Headless without a harness config needs a known provider: "codex" is refused here, while with
  // a headless harness config it goes into `spec.cli` unchecked.
  if (spec.runtime == types::AgentRuntime::Headless && !(harness && harness->headless())) {
    auto provider = unicode::to_ascii_lower(unicode::trim(cli));
    if (provider == "claude")
      spec.provider = types::HeadlessProvider::Claude;
    else if (provider == "opencode")
      spec.provider = types::HeadlessProvider::Opencode;
    else
      return Error("provider '" + cli +
                   "' does not support headless transport (supported: claude, opencode)");
  } else {
    spec.cli = cli;
  }

  // Must run before `harness` is moved into the spec below.
  if (harness) {
    if (const auto* pty = harness->pty())
      spec.session_id = pty->session_id;
    else
      spec.session_id = harness->headless()->session_id;
  }
  spec.name = request.name;
  spec.model = request.model;
  spec.cwd = request.cwd;
  spec.team = request.team;
  spec.shadow_of = request.shadow_of;
  spec.shadow_mode = request.shadow_mode;
  spec.args = request.args;
  spec.harness_config = std::move(harness);
  return spec;
}

std::string registration_error_context(std::string_view name, const vossmere::RegistrationError& error) {
  auto text = vossmere::registration_failure_message(name, error);
  replace_all(text, "register agent", "pre-register worker");
  return text;
}

// `with_continuity` relies on this before it reads `<name>.json`. Dots inside a name are fine:
// "a..b" passes, "../a" fails on its slash.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

std::string continuity_text(std::string_view continue_from, const nlohmann::json& record) {
  std::string lines;
  if (record.is_object()) {
    auto history = record.find("message_history");
    if (history != record.end() && history->is_array()) {
      for (const auto& entry : *history) {
        // An entry that is no object, or has no text, comes back empty and is skipped. {"from":
        // "ana", "text": "hi"} becomes "  ana: hi".
        auto text = string_or(entry, "text", "");
        if (text.empty()) continue;
        if (!lines.empty()) lines += "\n";
        lines += "  " + string_or(entry, "from", "?") + ": " + text;
      }
    }
  }
  std::string recent = lines.empty() ? "" : "Recent messages:\n" + lines + "\n";
  return "## Continuity Context (from previous session as '" + std::string(continue_from) +
         "')\nPrevious task: " + string_or(record, "initial_task", "unknown") +
         "\nSession summary: " + string_or(record, "summary", "no summary available") + "\n" + recent;
}

std::string task_with_continuity(const std::string& preamble, const std::optional<std::string>& task) {
  // Only an absent task leaves the heading out; an empty string would still get one.
  if (!task) return preamble;
  return preamble + "\n\n## Current Task\n" + *task;
}

}  // namespace atb::requests
