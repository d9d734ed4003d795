#pragma once
// Homes as a set-up user's would be: each program signed in with the
// sandbox's key, its first-run questions behind it, and the project trusted
// or not as a test asks.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "real_agents/real_agent_run.hpp"

namespace atb_test::real_agents {

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct ClaudeHome {
  bool project_trusted = true;
  bool key_approved = true;
};

// Claude Code keeps its answers in ~/.claude.json; an approved key is named
// there by its last 20 characters.
inline void seed_claude(const fs::path& home, const fs::path& project, ClaudeHome how = {}) {
  const std::string key = env_or_empty("ANTHROPIC_API_KEY");
  json approved = json::array();
  if (how.key_approved && key.size() >= 20) approved.push_back(key.substr(key.size() - 20));
  json settings = {{"hasCompletedOnboarding", true},
                   {"theme", "dark"},
                   {"customApiKeyResponses", {{"approved", approved}, {"rejected", json::array()}}},
                   {"projects", json::object()}};
  if (how.project_trusted)
    settings["projects"][project.string()] = {{"hasTrustDialogAccepted", true}, {"allowedTools", json::array()}};
  write_file(home / ".claude.json", settings.dump(2));
}

// Codex signs in with an API key as `codex login --with-api-key` leaves it.
inline void seed_codex(const fs::path& home) {
  write_file(home / ".codex" / "auth.json",
             json{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", env_or_empty("OPENAI_API_KEY")}}.dump(2));
  fs::permissions(home / ".codex" / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
}

// Gemini CLI: the API key chosen as the way to sign in, the project trusted.
inline void seed_gemini(const fs::path& home, const fs::path& project, bool project_trusted = true) {
  write_file(home / ".gemini" / "settings.json",
             json{{"security", {{"auth", {{"selectedType", "gemini-api-key"}}}}}}.dump(2));
  if (project_trusted)
    write_file(home / ".gemini" / "trustedFolders.json", json{{project.string(), "TRUST_FOLDER"}}.dump(2));
}

// droid without a Factory account: a user on an isolated network
// (its Airgap Mode, in the environment of droid_airgapped() below), the
// project trusted or not. It then takes prompts at its input without
// signing in.
inline void seed_droid(const fs::path& home, const fs::path& project, bool project_trusted = true) {
  json settings = json::object();
  if (project_trusted) settings["trustedFolders"][project.string()] = {{"trustedAt", "2026-01-01T00:00:00.000Z"}};
  write_file(home / ".factory" / "settings.json", settings.dump(2));
}
inline std::map<std::string, std::string> droid_airgapped() { return {{"FACTORY_AIRGAP_ENABLED", "1"}}; }

}  // namespace atb_test::real_agents
