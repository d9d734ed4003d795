/*
 * Builds the variables as name and value pairs in one pass: five entries on each call, then up to
 * three more from the optional arguments.
 */
#include "broker/worker/wrap_env.hpp"

#include "common/unicode.hpp"

namespace atb::worker {

NameValueList spawned_agent_env(const std::string& agent_name, const std::string& api_key,
                                const std::string& base_url, const std::string& channels,
                                const std::optional<std::string>& workspaces_json,
                                const std::optional<std::string>& default_workspace) {
  NameValueList env{{"TRELLAN_AGENT_NAME", agent_name},
                    {"TRELLAN_API_KEY", api_key},
                    {"TRELLAN_BASE_URL", base_url},
                    {"TRELLAN_CHANNELS", channels},
                    {"TRELLAN_STRICT_AGENT_NAME", "1"}};
  if (workspaces_json) {
    auto t = unicode::trim(*workspaces_json);
    if (!t.empty()) env.emplace_back("TRELLAN_WORKSPACES_JSON", std::string(t));
  }
  if (default_workspace) {
    auto t = unicode::trim(*default_workspace);
    // " ws1 " adds ws1 under both names, while "  " trims to nothing and adds neither, just as an
    // absent value does, so no variable is set to empty text.
    if (!t.empty()) {
      env.emplace_back("TRELLAN_DEFAULT_WORKSPACE", std::string(t));
      env.emplace_back("TRELLAN_WORKSPACE_ID", std::string(t));
    }
  }
  return env;
}

}  // namespace atb::worker
