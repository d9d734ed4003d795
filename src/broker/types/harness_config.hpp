#pragma once
// Harness configurations: how one agent's worker reaches the agent program,
// either a command in a pseudo-terminal or an agent server over HTTP.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace atb::types {

enum class PtyHarnessDeliveryMode { PtyInjection };
enum class PtyHarnessDeliveryFormat { TrellanBlock };

struct PtyHarnessDelivery {
  std::optional<PtyHarnessDeliveryMode> mode;
  std::optional<PtyHarnessDeliveryFormat> format;
  bool operator==(const PtyHarnessDelivery&) const = default;
};

using JsonMap = std::map<std::string, nlohmann::json>;

struct PtyHarnessConfig {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> session_id;  // "sessionId"
  std::optional<PtyHarnessDelivery> delivery;
  std::optional<JsonMap> metadata;
  bool operator==(const PtyHarnessConfig&) const = default;
};

enum class HeadlessHarnessDriver { AppServer };
enum class AppServerAuthType { Bearer, Basic, None };
enum class AppServerHostOwnership { BrokerOwned, Attached };
enum class HarnessReleasePolicy { Abort, Detach, Delete };

struct AppServerHarnessAuth {
  AppServerAuthType type = AppServerAuthType::None;
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const AppServerHarnessAuth&) const = default;
};

struct AppServerHarnessHost {
  std::optional<AppServerHostOwnership> ownership;
  std::optional<uint32_t> pid;
  bool operator==(const AppServerHarnessHost&) const = default;
};

struct HeadlessHarnessConfig {
  HeadlessHarnessDriver driver = HeadlessHarnessDriver::AppServer;
  std::string protocol;
  std::string endpoint;
  std::string session_id;  // "sessionId"
  std::optional<AppServerHarnessAuth> auth;
  std::optional<AppServerHarnessHost> host;
  std::optional<HarnessReleasePolicy> release;
  std::optional<JsonMap> metadata;
  bool operator==(const HeadlessHarnessConfig&) const = default;
};

// Tagged by "runtime": "pty" or "headless" ("app_server" is read as headless).
struct ResolvedHarnessConfig {
  std::variant<PtyHarnessConfig, HeadlessHarnessConfig> config;

  bool is_pty() const { return config.index() == 0; }
  const PtyHarnessConfig* pty() const { return std::get_if<PtyHarnessConfig>(&config); }
  const HeadlessHarnessConfig* headless() const { return std::get_if<HeadlessHarnessConfig>(&config); }
  bool operator==(const ResolvedHarnessConfig&) const = default;
};

}  // namespace atb::types

#include "broker/types/record_io.hpp"

namespace atb::types {

std::string_view to_string(PtyHarnessDeliveryMode v);
std::string_view to_string(PtyHarnessDeliveryFormat v);
std::string_view to_string(HeadlessHarnessDriver v);
std::string_view to_string(AppServerAuthType v);
std::string_view to_string(AppServerHostOwnership v);
std::string_view to_string(HarnessReleasePolicy v);

// Reads a configuration from a value by its "runtime" member ("pty",
// "headless", or "app_server", which forces the driver); the value itself is
// left unchanged. Errors carry no position.
ReadResult<ResolvedHarnessConfig> parse_resolved_harness_config(const JsonValue& value);
// The same where a configuration stands in text or in a value being read.
bool read_resolved_harness_config(In& in, ResolvedHarnessConfig& out);

// The harness members of a spawn request from the hosted service.
struct SpawnHarnessOutcome {
  std::optional<ResolvedHarnessConfig> config;  // absent: no configuration
  std::optional<std::string> error;             // set: reject the spawn
};
SpawnHarnessOutcome parse_spawn_harness_config(const JsonValue& request);

// The frame form: every field, credentials included.
JsonValue resolved_harness_config_to_value(const ResolvedHarnessConfig& config);
JsonValue pty_harness_delivery_to_value(const PtyHarnessDelivery& delivery);
JsonValue app_server_auth_to_value(const AppServerHarnessAuth& auth);
JsonValue app_server_host_to_value(const AppServerHarnessHost& host);
JsonValue release_policy_to_value(HarnessReleasePolicy policy);
// The file form: an app-server authentication keeps only its "type", so that
// credentials never reach a file.
OrderedJson resolved_harness_config_text(const ResolvedHarnessConfig& config);

}  // namespace atb::types
