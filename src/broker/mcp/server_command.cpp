/*
 * Turns an agent's identity into the command and environment of its MCP server and renders them as
 * JSON. server_env_rows picks, trims and orders the values; server_env_references rewrites those
 * rows as placeholders, while mcp_server_entry copies them into an object that mcp_servers_json
 * wraps under the server's name. The key takes its own path: entries are built without it, and
 * put_api_key adds it to a finished document. Nothing is kept between calls.
 */
#include "broker/mcp/server_command.hpp"

#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::mcp {

namespace {

// Decodes whole code points but copies their original bytes, so multi-byte text is not cut apart.
// Runs of white space make no empty words: " npx  -y " gives {"npx", "-y"}, and blank text gives
// an empty list.
std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = unicode::next_char(text, pos);
    if (unicode::is_whitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be emptied before the next word
      // is collected.
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

void add_row(NameValueList& rows, const char* name, const std::optional<std::string>& value) {
  if (!value) return;
  auto trimmed = unicode::trim(*value);
  if (trimmed.empty()) return;
  rows.emplace_back(name, std::string(trimmed));
}

}  // namespace

McpServerCommand default_mcp_server_command() {
  return {"npx", {"-y", "agent-trellan", "mcp"}};
}

McpServerCommand mcp_server_command() {
  if (auto value = platform::env_var("AGENT_TRELLAN_MCP_COMMAND")) {
    auto words = split_unicode_whitespace(*value);
    // A variable that is set but blank yields no words; this test keeps front() off an empty list
    // and lets the default apply.
    if (!words.empty()) {
      McpServerCommand out;
      out.command = words.front();
      out.args.assign(words.begin() + 1, words.end());
      return out;
    }
  }
  return default_mcp_server_command();
}

NameValueList server_env_rows(const McpIdentity& id, bool with_api_key) {
  NameValueList rows;
  if (with_api_key) add_row(rows, "TRELLAN_API_KEY", id.api_key);
  add_row(rows, "TRELLAN_BASE_URL", id.base_url);
  add_row(rows, "TRELLAN_AGENT_NAME", id.agent_name);
  rows.emplace_back("TRELLAN_AGENT_TYPE", "agent");
  rows.emplace_back("TRELLAN_STRICT_AGENT_NAME", "1");
  add_row(rows, "TRELLAN_AGENT_TOKEN", id.agent_token);
  rows.emplace_back("TRELLAN_SKIP_BOOTSTRAP", "1");
  add_row(rows, "TRELLAN_WORKSPACES_JSON", id.workspaces_json);
  add_row(rows, "TRELLAN_DEFAULT_WORKSPACE", id.default_workspace);
  return rows;
}

// Changes values only, never the number or order of rows: opencode_env_object pairs this list by
// index with server_env_rows(id, true).
NameValueList server_env_references(const McpIdentity& id, std::string_view open, std::string_view close) {
  NameValueList rows = server_env_rows(id, true);
  for (auto& [k, v] : rows) {
    // server_env_rows writes these three as literals. A further literal row must be named here
    // too, or it would become a reference to itself, as "${TRELLAN_BASE_URL}" does for the base
    // URL with "${" and "}".
    const bool fixed = k == "TRELLAN_AGENT_TYPE" || k == "TRELLAN_STRICT_AGENT_NAME" || k == "TRELLAN_SKIP_BOOTSTRAP";
    if (!fixed) v = std::string(open) + k + std::string(close);
  }
  return rows;
}

// Unlike the identity rows, the URL and token are passed on untrimmed, even when empty.
NameValueList result_env_vars(const AgentResultEndpoint& endpoint) {
  NameValueList out;
  out.emplace_back("AGENT_TRELLAN_RESULT_URL", endpoint.url);
  out.emplace_back("AGENT_TRELLAN_RESULT_TOKEN", endpoint.token);
  if (endpoint.schema) out.emplace_back("AGENT_TRELLAN_RESULT_SCHEMA", compact_json(*endpoint.schema));
  return out;
}

std::string compact_json(const nlohmann::json& value) {
  // The indent of -1 keeps everything on one line. The replace handler substitutes U+FFFD for
  // invalid UTF-8, where the default one would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json mcp_server_entry(const McpIdentity& identity,
                                const std::optional<AgentResultEndpoint>& result) {
  auto command = mcp_server_command();
  nlohmann::json env = nlohmann::json::object();
  for (auto& [k, v] : server_env_rows(identity, false)) env[k] = v;
  if (result)
    for (auto& [k, v] : result_env_vars(*result)) env[k] = v;
  nlohmann::json entry = nlohmann::json::object();
  entry["command"] = command.command;
  entry["args"] = command.args;
  entry["env"] = std::move(env);
  return entry;
}

std::string mcp_servers_json(const McpIdentity& identity, const std::optional<AgentResultEndpoint>& result) {
  nlohmann::json doc = nlohmann::json::object();
  doc["mcpServers"][std::string(kServerEntryName)] = mcp_server_entry(identity, result);
  return compact_json(doc);
}

// Only fills in an entry that already exists: if a level above "env" is missing or not an object,
// the document stays as it was.
void put_api_key(nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return;
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) return;
  auto entry = servers->find(std::string(kServerEntryName));
  if (entry == servers->end() || !entry->is_object()) return;
  auto env = entry->find("env");
  // An existing environment keeps its other variables; one that is absent or not an object is
  // replaced.
  if (env != entry->end() && env->is_object()) {
    (*env)["TRELLAN_API_KEY"] = std::string(key);
  } else {
    (*entry)["env"] = nlohmann::json::object({{"TRELLAN_API_KEY", std::string(key)}});
  }
}

std::string mcp_config_with_api_key(std::string_view json_text, const std::optional<std::string>& api_key) {
  if (!api_key || unicode::is_blank(*api_key)) return std::string(json_text);
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  // With exceptions turned off, a parse failure shows up as a discarded value.
  if (doc.is_discarded()) return std::string(json_text);
  put_api_key(doc, unicode::trim(*api_key));
  // Valid JSON is written anew even when put_api_key found no entry, so spacing and member order
  // can differ from the input.
  return compact_json(doc);
}

}  // namespace atb::mcp
