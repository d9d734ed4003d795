/*
 * Turns environment text into a workspace configuration, derives a stable name for a fresh
 * workspace, and picks the default out of a membership list. The environment reader only fetches
 * two variables and hands them to the value-based parser, which holds the rules and needs no
 * environment. A requested default is matched by exact id or by alias without regard to ASCII
 * case, and a sole membership stands in when no default was requested. No state is kept between
 * calls.
 */
#include "broker/service/workspace_sources.hpp"

#include <openssl/evp.h>

#include <filesystem>

#include "common/platform.hpp"
#include "common/unicode.hpp"
#include "json/json.hpp"

namespace atb::service {

namespace {

std::optional<std::string> nonblank_trimmed_string(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  auto t = unicode::trim(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Each byte becomes two digits, high half first, so 0x3f is written "3f" and the 32-byte digest
// gives 64 characters.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

// Sizes are compared in bytes and non-ASCII bytes must be identical, so "Dev" equals "dEV" but "É"
// differs from "é".
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<std::optional<WorkspaceEnvConfig>> workspaces_from_env() {
  return workspaces_from_values(platform::env_var("TRELLAN_WORKSPACES_JSON"),
                                platform::env_var("TRELLAN_DEFAULT_WORKSPACE"));
}

Result<std::optional<WorkspaceEnvConfig>> workspaces_from_values(
    std::optional<std::string> workspaces_json, std::optional<std::string> default_workspace) {
  // Unset or blank text is success with no configuration; text that is present but malformed is an
  // error, so callers must tell the two apart.
  if (!workspaces_json) return std::optional<WorkspaceEnvConfig>();
  auto text = unicode::trim(*workspaces_json);
  if (text.empty()) return std::optional<WorkspaceEnvConfig>();
  auto parsed = json::json_value_from_slice(text);
  if (!parsed.ok()) return parsed.error().to_error().context("TRELLAN_WORKSPACES_JSON must be valid JSON");
  nlohmann::json root = std::move(parsed).value();

  WorkspaceEnvConfig config;
  // A non-blank variable overrides the default named inside the JSON; a blank one counts as unset
  // and lets the JSON decide.
  if (default_workspace && !unicode::trim(*default_workspace).empty()) {
    config.default_workspace_id = std::string(unicode::trim(*default_workspace));
  } else if (root.is_object()) {
    // Presence of the snake_case key settles the choice: if its value is blank or not a string,
    // the camelCase key is still not consulted and no default results.
    if (root.contains("default_workspace_id"))
      config.default_workspace_id = nonblank_trimmed_string(root["default_workspace_id"]);
    else if (root.contains("defaultWorkspaceId"))
      config.default_workspace_id = nonblank_trimmed_string(root["defaultWorkspaceId"]);
  }

  // Three shapes are accepted: a bare array, an object with a "memberships" array, or a single
  // entry. An object whose "memberships" is not an array is itself read as one entry.
  std::vector<nlohmann::json> entries;
  if (root.is_array()) {
    entries.assign(root.begin(), root.end());
  } else if (root.is_object() && root.contains("memberships") && root["memberships"].is_array()) {
    entries.assign(root["memberships"].begin(), root["memberships"].end());
  } else {
    entries.push_back(root);
  }

  for (auto& entry : entries) {
    auto source = json::record_from_json_value<types::WorkspaceSource>(entry);
    if (source.ok()) {
      config.memberships.push_back(std::move(source).value());
      continue;
    }
    // The credential form is tried only after the source form fails, and just its id, alias and
    // key are carried over. One entry that fits neither rejects the whole configuration instead of
    // being skipped.
    auto credential = json::record_from_json_value<types::WorkspaceCredential>(entry);
    if (!credential.ok()) return Error("TRELLAN_WORKSPACES_JSON contains an invalid membership entry");
    auto& c = credential.value();
    config.memberships.push_back(types::WorkspaceSource{c.workspace_id, c.workspace_alias, c.api_key});
  }
  // Reached with nothing only for an empty array, since every other shape yields an entry that was
  // either stored or rejected above.
  if (config.memberships.empty())
    return Error("TRELLAN_WORKSPACES_JSON must contain at least one membership");
  return std::optional<WorkspaceEnvConfig>(std::move(config));
}

std::string default_workspace_name_for(std::string_view user, std::string_view folder) {
  std::string text(user);
  text += ':';
  text += folder;
  // User "ann" in "/src" hashes "ann:/src", so the same user and folder get the same name on every
  // run. Eight digits keep 32 bits of the digest.
  return "trellan-" + sha256_hex(text).substr(0, 8);
}

std::string default_workspace_name() {
  std::string user = "unknown";
  if (auto u = platform::env_var("USER"))
    user = *u;
  else if (auto n = platform::env_var("USERNAME"))
    user = *n;
  std::string folder = "unknown";
  std::error_code ec;
  // The error_code overload reports a failure, such as a deleted working directory, without
  // throwing; the folder then stays "unknown".
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) folder = unicode::decode_utf8_lossy(cwd.native());
  return default_workspace_name_for(user, folder);
}

std::optional<std::string> resolve_default_workspace_id(
    const std::optional<std::string>& requested, const std::vector<types::WorkspaceMembership>& memberships) {
  if (requested && !unicode::trim(*requested).empty()) {
    auto want = unicode::trim(*requested);
    // The first match in list order wins, so an earlier membership's alias can be chosen ahead of
    // a later one's id.
    for (const auto& m : memberships)
      if (m.workspace_id == want ||
          (m.workspace_alias && equal_ignoring_ascii_case(*m.workspace_alias, want)))
        return m.workspace_id;
    // A request that matches nothing gives no default, even with a single membership; the fallback
    // below is only for an absent or blank request.
    return std::nullopt;
  }
  if (memberships.size() == 1) return memberships.front().workspace_id;
  return std::nullopt;
}

// The result points into the caller's vector and is valid only while that vector is alive and
// unmodified. The id is compared as given, without trimming.
const types::WorkspaceMembership* find_default_membership(
    const std::vector<types::WorkspaceMembership>& memberships,
    const std::optional<std::string>& default_id) {
  if (default_id) {
    for (const auto& m : memberships)
      if (m.workspace_id == *default_id ||
          (m.workspace_alias && equal_ignoring_ascii_case(*m.workspace_alias, *default_id)))
        return &m;
    return nullptr;
  }
  return memberships.size() == 1 ? &memberships.front() : nullptr;
}

}  // namespace atb::service
