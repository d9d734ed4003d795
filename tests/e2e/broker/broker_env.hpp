#pragma once
// The environment every broker test starts from: home, temporary folder and
// project inside the test's own folder, no inherited service settings.

#include <filesystem>
#include <string>

#include "e2e/broker/broker_process.hpp"

namespace atb_test {

inline BrokerProcess::Options broker_options(const TempDir& dir, const std::string& service_url) {
  namespace fs = std::filesystem;
  BrokerProcess::Options o;
  fs::create_directories(fs::path(dir.path()) / "home");
  fs::create_directories(fs::path(dir.path()) / "tmp");
  fs::create_directories(fs::path(dir.path()) / "project");
  o.cwd = dir.path() + "/project";
  o.env["HOME"] = dir.path() + "/home";
  o.env["TMPDIR"] = dir.path() + "/tmp";
  o.env["XDG_DATA_HOME"] = dir.path() + "/home/.local/share";
  o.env["VOSSMERE_BASE_URL"] = service_url;
  o.env["USER"] = "tester";
  for (const char* name :
       {"TRELLAN_API_KEY", "TRELLAN_WORKSPACES_JSON", "TRELLAN_DEFAULT_WORKSPACE", "TRELLAN_BASE_URL",
        "VOSSMERE_WS_URL", "TRELLAN_BROKER_API_KEY", "AGENT_TRELLAN_DISABLE_VOSSMERE", "TRELLAN_AGENT_TYPE",
        "AGENT_TRELLAN_STARTUP_ERROR_CODE", "AGENT_TRELLAN_STARTUP_DEBUG", "TRELLAN_DEFAULT_CHANNELS",
        "LOCALAPPDATA"})
    o.unset.insert(name);
  return o;
}

// A loopback port nothing listens on.
inline std::string closed_service_url() {
  return "http://127.0.0.1:9";
}

}  // namespace atb_test
