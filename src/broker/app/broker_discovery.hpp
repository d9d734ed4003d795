#pragma once
// Finding a running broker from the outside: its local API's base URL and,
// when one is known, its API key. Options win, then environment variables,
// then the connection file the broker writes into its runtime folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace atb::app {

struct BrokerConnection {
  std::string url;                     // no trailing "/"
  std::optional<std::string> api_key;  // never empty or blank
};

// What discovery reads from the process; tests give their own.
struct DiscoveryEnvironment {
  std::optional<std::string> broker_url_var;  // TRELLAN_BROKER_URL (absent when unset or not UTF-8)
  std::optional<std::string> api_key_var;     // TRELLAN_BROKER_API_KEY
  std::function<Result<std::filesystem::path>()> current_dir;
  // Whether `pid` runs and started no later than `started_by` (Unix seconds):
  // a connection file counts only while the broker that wrote it runs.
  std::function<bool(std::uint32_t pid, std::uint64_t started_by)> process_running;

  static DiscoveryEnvironment from_process();
};

Result<BrokerConnection> resolve_broker_connection(const std::optional<std::string>& broker_url,
                                                   const std::optional<std::string>& api_key,
                                                   const std::optional<std::filesystem::path>& state_dir,
                                                   const DiscoveryEnvironment& env);

// Never fails: every problem on the way means no key.
std::optional<std::string> resolve_broker_api_key(const std::optional<std::filesystem::path>& state_dir,
                                                  const std::optional<std::string>& api_key,
                                                  const DiscoveryEnvironment& env);

}  // namespace atb::app
