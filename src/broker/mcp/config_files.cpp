#include "broker/mcp/config_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_bounds.hpp"
#include "common/read_file.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"
#include "json/json.hpp"
#include "vossmere/client/registration.hpp"

namespace atb::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkerTarget = "trellan_broker::worker";

Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

bool has_secret(const McpIdentity& id) {
  auto present = [](const std::optional<std::string>& v) { return v && !unicode::is_blank(*v); };
  return present(id.api_key) || present(id.agent_token);
}

// A file of the user's (a link to dotfiles kept elsewhere is followed);
// a FIFO, a device or a file beyond its bound is an error naming it.
Result<std::string> read_file(const fs::path& path) {
  auto read = platform::read_outside_file(path, {file_bounds::kConfigFile, true});
  if (!read.ok()) return std::move(read).error().context("failed to read " + path.string());
  if (!*read) return os_error(ENOENT).context("failed to read " + path.string());
  return std::move(**read);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Copies the file to "<name>.bak" (".bak.1", ... when taken) before its
// content is given up, so nothing the user kept there is lost.
void back_up(const fs::path& path, const std::string& bytes) {
  fs::path backup = path;
  backup += ".bak";
  for (int i = 1; path_exists(backup) && i < 1000; ++i) {
    backup = path;
    backup += ".bak." + std::to_string(i);
  }
  auto written = platform::replace_file_with_mode(backup, bytes, 0600);
  log::warn(kWorkerTarget, "replaced unusable MCP configuration file",
            {log::field("path", path.string()), log::field("backup", written.ok() ? backup.string() : "")});
}

// Text that stands in a JSON string as it is.
bool plain_json_text(std::string_view text) {
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c < 0x20) return false;
  return true;
}

// opencode's server environment: references ("{env:NAME}") to the agent's
// own values, so the project's file holds no key or token and two agents in
// one folder keep their own identities. opencode puts a reference's value
// into the file's text as it is before reading it, so a value that would
// need escaping there (the workspaces' JSON) would break the file and stop
// opencode: such rows are left out, and the server still has them, as
// opencode starts it with its own environment, which holds the agent's.
nlohmann::json opencode_env_object(const McpIdentity& id) {
  nlohmann::json env = nlohmann::json::object();
  const NameValueList values = server_env_rows(id, true);
  const NameValueList references = server_env_references(id, "{env:", "}");
  for (size_t i = 0; i < values.size() && i < references.size(); ++i)
    if (plain_json_text(values[i].second)) env[references[i].first] = references[i].second;
  return env;
}

// A user's file may be a link (to dotfiles kept elsewhere): the target is
// written and the link stays. It keeps its mode, unless it now holds a key
// or a token: then it is the user's alone (0600), whatever it was before.
Result<void> write_pretty_text(const fs::path& path, const std::string& text, bool secret) {
  const fs::path target = platform::final_link_target(path);
  auto r = secret ? platform::replace_file_with_mode(target, text, 0600)
                  : platform::replace_file_keeping_mode(target, text, 0644);
  if (!r.ok()) return r;
  return ok();
}

}  // namespace

std::string pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_json_pretty(const fs::path& path, const nlohmann::json& value, bool secret) {
  return write_pretty_text(path, pretty_json(value) + "\n", secret);
}

Result<void> write_cursor_mcp_config(const fs::path& cwd, const McpIdentity& identity) {
  const fs::path dir = cwd / ".cursor";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value()).context("failed to create folder " + dir.string());
  const fs::path file = dir / "mcp.json";
  McpIdentity without_key = identity;
  without_key.api_key.reset();
  nlohmann::json doc = nlohmann::json::parse(mcp_servers_json(without_key, std::nullopt));
  if (identity.api_key && !unicode::is_blank(*identity.api_key))
    put_api_key(doc, unicode::trim(*identity.api_key));
  const bool secret = has_secret(identity);
  if (!path_exists(file)) return write_json_pretty(file, doc, secret);
  ATB_TRY(std::string text, read_file(file));
  auto existing = nlohmann::json::parse(text, nullptr, false);
  if (existing.is_object()) {
    auto servers = existing.find("mcpServers");
    if (servers != existing.end() && servers->is_object()) {
      servers->erase(std::string(kLegacyEntryName));
      for (auto& [k, v] : doc["mcpServers"].items()) (*servers)[k] = v;
      return write_json_pretty(file, existing, secret);
    }
  }
  back_up(file, text);
  return write_json_pretty(file, doc, secret);
}

Result<void> write_opencode_config(const fs::path& cwd, const McpIdentity& identity) {
  const fs::path file = cwd / "opencode.json";
  nlohmann::json server = nlohmann::json::object();
  server["type"] = "local";
  auto def = default_mcp_server_command();
  nlohmann::json command = nlohmann::json::array({def.command});
  for (auto& a : def.args) command.push_back(a);
  server["command"] = std::move(command);
  server["environment"] = opencode_env_object(identity);
  nlohmann::json agent = nlohmann::json::object();
  agent["description"] = "Agent with Agent Trellan MCP enabled";
  agent["tools"] = nlohmann::json::object({{"agent-trellan_*", true}});
  const std::string name(kServerEntryName);
  const bool secret = has_secret(identity);

  if (!path_exists(file)) {
    nlohmann::json root = nlohmann::json::object();
    root["agent"][name] = agent;
    root["mcp"][name] = server;
    return write_json_pretty(file, root, secret);
  }
  ATB_TRY(std::string text, read_file(file));
  auto parsed = json::json_value_from_slice(text);
  if (!parsed.ok()) return Error("failed to parse " + file.string() + ": " + parsed.error().to_string());
  nlohmann::json root = std::move(parsed).value();
  if (!root.is_object()) return Error("opencode.json must be an object");
  bool write = false;
  if (!root.contains("mcp")) root["mcp"] = nlohmann::json::object();
  if (root["mcp"].is_object()) {
    root["mcp"].erase(std::string(kLegacyEntryName));
    root["mcp"][name] = server;
    write = true;
  }
  if (!root.contains("agent")) root["agent"] = nlohmann::json::object();
  if (root["agent"].is_object()) {
    if (root["agent"].erase(std::string(kLegacyEntryName)) > 0) write = true;
    if (!root["agent"].contains(name)) {
      root["agent"][name] = agent;
      write = true;
    }
  }
  if (!write) return ok();
  return write_json_pretty(file, root, secret);
}

Result<std::optional<fs::path>> mcp_home_dir() {
  ATB_TRY(auto home, platform::home_folder());
  if (home) return home;
  return platform::folder_from_env("USERPROFILE");
}

void trust_gemini_folder(const fs::path& cwd) {
  auto home = mcp_home_dir();
  if (!home.ok()) {
    log::warn("trellan_broker::snippets", "not pre-trusting the folder for Gemini",
              {log::field("error", home.error().chain_text())});
    return;
  }
  if (!*home) return;
  const fs::path dir = **home / ".gemini";
  const fs::path file = dir / "trustedFolders.json";
  // The file is the user's global one: "." or a relative folder there would
  // trust whatever folder Gemini CLI is started in.
  auto folder = absolute_path(cwd);
  if (!folder.ok()) return;
  const std::string key = unicode::decode_utf8_lossy(folder->string());
  nlohmann::json folders = nlohmann::json::object();
  std::optional<std::string> unusable;  // bytes of a file whose content is given up
  if (path_exists(file)) {
    auto text = read_file(file);
    // Content that cannot be read cannot be kept or backed up: leave the file alone.
    if (!text.ok()) return;
    {
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_object()) {
        folders = std::move(parsed);
      } else {
        unusable = *text;
      }
    }
  }
  auto current = folders.find(key);
  if (current != folders.end() && current->is_string() &&
      (*current == "TRUST_FOLDER" || *current == "TRUST_PARENT"))
    return;
  folders[key] = "TRUST_FOLDER";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (unusable) back_up(file, *unusable);
  (void)write_pretty_text(file, pretty_json(folders), false);
  log::info("trellan_broker::snippets",
            "Pre-trusted folder " + folder->string() + " in Gemini trustedFolders.json");
}

nlohmann::json gemini_server_entry(const McpIdentity& identity) {
  auto command = mcp_server_command();
  nlohmann::json entry = nlohmann::json::object();
  entry["command"] = command.command;
  entry["args"] = command.args;
  nlohmann::json env = nlohmann::json::object();
  for (auto& [k, v] : server_env_references(identity, "${", "}")) env[k] = v;
  entry["env"] = std::move(env);
  return entry;
}

namespace {

// The settings file as an object, or nothing when it does not exist; unusable
// content is backed up and replaced by an empty object.
Result<std::optional<nlohmann::json>> read_settings(const fs::path& file) {
  if (!path_exists(file)) return std::optional<nlohmann::json>{};
  ATB_TRY(std::string text, read_file(file));
  // Gemini CLI allows comments in its settings.
  auto parsed = nlohmann::json::parse(text, nullptr, false, true);
  if (parsed.is_object()) return std::optional<nlohmann::json>(std::move(parsed));
  back_up(file, text);
  return std::optional<nlohmann::json>(nlohmann::json::object());
}

}  // namespace

Result<void> write_gemini_mcp_settings(const fs::path& cwd, const McpIdentity& identity) {
  const std::string name(kServerEntryName), legacy(kLegacyEntryName);
  const fs::path project = cwd / ".gemini" / "settings.json";
  ATB_TRY(auto in_project, read_settings(project));
  if (in_project) {
    auto servers = in_project->find("mcpServers");
    if (servers != in_project->end() && servers->is_object() &&
        (servers->erase(name) + servers->erase(legacy)) > 0) {
      ATB_TRY_VOID(write_json_pretty(project, *in_project));
      log::info(kWorkerTarget, "removed Agent Trellan MCP entries from project Gemini settings",
                {log::field("path", project.string())});
    }
  }
  ATB_TRY(auto home, mcp_home_dir());
  if (!home) return Error("neither HOME nor USERPROFILE is set");
  ATB_TRY(fs::path abs_home, absolute_path(*home));
  const fs::path dir = abs_home / ".gemini";
  const fs::path file = dir / "settings.json";
  ATB_TRY(auto existing, read_settings(file));
  nlohmann::json settings = existing ? std::move(*existing) : nlohmann::json::object();
  const nlohmann::json before = settings;
  if (!settings.contains("mcpServers") || !settings["mcpServers"].is_object())
    settings["mcpServers"] = nlohmann::json::object();
  auto& servers = settings["mcpServers"];
  servers.erase(legacy);
  servers[name] = gemini_server_entry(identity);
  if (existing && settings == before) return ok();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value()).context("failed to create folder " + dir.string());
  return write_json_pretty(file, settings);
}

std::vector<fs::path> gemini_settings_paths(const fs::path& cwd) {
  std::vector<fs::path> out;
  if (path_exists(cwd / ".gemini" / "settings.json")) out.push_back(cwd / ".gemini" / "settings.json");
  auto home = mcp_home_dir();
  if (!home.ok() || !*home) return out;
  auto abs = absolute_path(**home);
  if (!abs.ok()) return out;
  out.push_back(*abs / ".gemini" / "settings.json");
  out.push_back(*abs / ".gemini" / "trustedFolders.json");
  return out;
}

Result<fs::path> absolute_path(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  if (path.is_absolute()) return path;
  auto here = fs::current_path(ec);
  if (ec) return os_error(ec.value()).context("failed to determine current directory");
  return here / path;
}

Result<fs::path> resolve_mcp_args_cwd(const std::optional<fs::path>& cwd) {
  if (cwd) return absolute_path(*cwd);
  std::error_code ec;
  auto here = fs::current_path(ec);
  if (ec) return os_error(ec.value()).context("failed to determine current directory");
  return absolute_path(here);
}

Result<std::vector<std::string>> parse_existing_args(const std::optional<std::string>& text) {
  if (!text) return std::vector<std::string>{};
  // The project's own reader: its texts name what was found and where.
  auto args = json::record_from_json_bytes<std::vector<std::string>>(*text);
  if (!args.ok()) return args.error().to_error().context("--existing-args must be a JSON array of strings");
  return std::move(args).value();
}

Error register_error_message(const vossmere::RegistrationError& error) {
  using Kind = vossmere::RegistrationError::Kind;
  if (error.kind() == Kind::Failed && (error.status() == 401 || error.status() == 403))
    return Error("register auth error: " + error.to_string());
  if (error.kind() == Kind::Transport) return Error("register transport error: " + error.message());
  return Error("register failed: " + error.to_string());
}

}  // namespace atb::mcp
