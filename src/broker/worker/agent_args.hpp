#pragma once
// Checks and rewrites applied before a worker starts: the app-server
// harness, a session's URL on an agent server, and the readers of agent
// command lines (Claude session, Codex resume target and positionals, the
// model option, the Codex model list). Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/types/harness_config.hpp"
#include "common/error.hpp"

namespace atb::worker {

using ArgList = std::vector<std::string>;

Result<void> validate_app_server_endpoint(const types::HeadlessHarnessConfig& harness);

std::string app_server_session_url(std::string_view endpoint, std::string_view session_id,
                                   std::optional<std::string_view> suffix = std::nullopt);

// May append "--session-id" and a new UUID to `args`.
std::optional<std::string> ensure_claude_session_id(ArgList& args);

struct CodexResumeTarget {
  enum class Kind { None, Latest, Session };
  Kind kind = Kind::None;
  std::string session_id;
};
CodexResumeTarget codex_resume_target(const ArgList& args);
bool codex_has_positional(const ArgList& args);
bool codex_option_takes_value(std::string_view arg);

std::optional<std::string> find_option_value(const ArgList& args, std::string_view option);
bool has_model_flag(const ArgList& args);
bool has_model_value(const ArgList& args, std::string_view model);
bool replace_model_arg(ArgList& args, std::string_view old_model, std::string_view new_model);

enum class ModelListing { Listed, NotListed, Unreadable };
ModelListing parse_codex_model_list(std::string_view text, std::string_view model);

}  // namespace atb::worker
