/*
 * Models the two ways of reaching an agent program and their JSON forms. ResolvedHarnessConfig
 * holds either a terminal command or an agent server's details, and a "runtime" tag in the JSON
 * selects between them. Since the tag must be known before the other members can be interpreted,
 * this type has its own Codec, while the structs inside it use ordinary record descriptions. Spawn
 * requests enter through parse_spawn_harness_config, which reports a configuration, an error or
 * neither.
 */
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

#include "json/json.hpp"

namespace atb::types {

using JsonValue = nlohmann::json;
using JsonMap = std::map<std::string, nlohmann::json>;

// A single enumerator still matters: it restricts the JSON member to that one text instead of
// accepting free text.
enum class PtyHarnessDeliveryMode { PtyInjection };
enum class PtyHarnessDeliveryFormat { TrellanBlock };
constexpr auto json_enum(const PtyHarnessDeliveryMode*) {
  return json::enumeration<PtyHarnessDeliveryMode>({{PtyHarnessDeliveryMode::PtyInjection, "pty-injection"}});
}
constexpr auto json_enum(const PtyHarnessDeliveryFormat*) {
  return json::enumeration<PtyHarnessDeliveryFormat>(
      {{PtyHarnessDeliveryFormat::TrellanBlock, "trellan-block"}});
}

struct PtyHarnessDelivery {
  // An absent member is left out on writing, so an empty delivery object stays distinct from an
  // absent delivery.
  std::optional<PtyHarnessDeliveryMode> mode;
  std::optional<PtyHarnessDeliveryFormat> format;
  bool operator==(const PtyHarnessDelivery&) const = default;
};
constexpr auto json_record(const PtyHarnessDelivery*) {
  using json::field;
  using R = PtyHarnessDelivery;
  return json::record<R>("PtyHarnessDelivery", field("mode", &R::mode).defaulted().omit_if_absent(),
                         field("format", &R::format).defaulted().omit_if_absent());
}

struct PtyHarnessConfig {
  std::string command;
  // Marked defaulted but not omit_if_absent, so an empty list is still written, unlike the
  // optional members after it.
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  // Absent and empty differ: an absent map is omitted from the output, an empty one is written as
  // an empty object.
  std::optional<std::map<std::string, std::string>> env;
  // Only the camel-case key is declared here, without the aliases that AgentSpec gives its own
  // session_id.
  std::optional<std::string> session_id;  // "sessionId"
  std::optional<PtyHarnessDelivery> delivery;
  std::optional<JsonMap> metadata;
  bool operator==(const PtyHarnessConfig&) const = default;
};
constexpr auto json_record(const PtyHarnessConfig*) {
  using json::field;
  using R = PtyHarnessConfig;
  // The order of the fields is also their order in an array form, so inserting or moving one
  // changes which element fills which member.
  return json::record<R>(
      "PtyHarnessConfig", field("command", &R::command), field("args", &R::args).defaulted(),
      field("cwd", &R::cwd).omit_if_absent(), field("env", &R::env).omit_if_absent(),
      field("sessionId", &R::session_id).omit_if_absent(), field("delivery", &R::delivery).omit_if_absent(),
      field("metadata", &R::metadata).omit_if_absent());
}

enum class HeadlessHarnessDriver { AppServer };
// None is a stated choice with its own text, "none"; it is separate from leaving out the whole
// auth member of the headless configuration.
enum class AppServerAuthType { Bearer, Basic, None };
enum class AppServerHostOwnership { BrokerOwned, Attached };
enum class HarnessReleasePolicy { Abort, Detach, Delete };
constexpr auto json_enum(const HeadlessHarnessDriver*) {
  return json::enumeration<HeadlessHarnessDriver>({{HeadlessHarnessDriver::AppServer, "app_server"}});
}
constexpr auto json_enum(const AppServerAuthType*) {
  return json::enumeration<AppServerAuthType>({{AppServerAuthType::Bearer, "bearer"},
                                               {AppServerAuthType::Basic, "basic"},
                                               {AppServerAuthType::None, "none"}});
}
constexpr auto json_enum(const AppServerHostOwnership*) {
  return json::enumeration<AppServerHostOwnership>({{AppServerHostOwnership::BrokerOwned, "broker-owned"},
                                                    {AppServerHostOwnership::Attached, "attached"}});
}
constexpr auto json_enum(const HarnessReleasePolicy*) {
  return json::enumeration<HarnessReleasePolicy>({{HarnessReleasePolicy::Abort, "abort"},
                                                  {HarnessReleasePolicy::Detach, "detach"},
                                                  {HarnessReleasePolicy::Delete, "delete"}});
}

// The credentials travel in frames but are never written into a file.
struct AppServerHarnessAuth {
  // The initialiser serves objects built in code; in JSON "type" is required, because its field is
  // not defaulted.
  AppServerAuthType type = AppServerAuthType::None;
  // These three fields are value_only: they appear in the JSON value form and are skipped in the
  // text form. An entry saved as text and read again can therefore say "bearer" with no token, and
  // will not compare equal to the original.
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const AppServerHarnessAuth&) const = default;
};
constexpr auto json_record(const AppServerHarnessAuth*) {
  using json::field;
  using R = AppServerHarnessAuth;
  return json::record<R>("AppServerHarnessAuth", field("type", &R::type),
                         field("token", &R::token).defaulted().omit_if_absent().value_only(),
                         field("username", &R::username).defaulted().omit_if_absent().value_only(),
                         field("password", &R::password).defaulted().omit_if_absent().value_only());
}

struct AppServerHarnessHost {
  // Both members are optional, so a host object may state the ownership without knowing a process
  // id.
  std::optional<AppServerHostOwnership> ownership;
  std::optional<std::uint32_t> pid;
  bool operator==(const AppServerHarnessHost&) const = default;
};
constexpr auto json_record(const AppServerHarnessHost*) {
  using json::field;
  using R = AppServerHarnessHost;
  return json::record<R>("AppServerHarnessHost",
                         field("ownership", &R::ownership).defaulted().omit_if_absent(),
                         field("pid", &R::pid).defaulted().omit_if_absent());
}

struct HeadlessHarnessConfig {
  // May be missing from the JSON since its field is defaulted, whereas protocol, endpoint and
  // sessionId must be given.
  HeadlessHarnessDriver driver = HeadlessHarnessDriver::AppServer;
  // Free text here, as is endpoint: reading checks that they are strings, not what they contain.
  std::string protocol;
  std::string endpoint;
  std::string session_id;  // "sessionId"
  std::optional<AppServerHarnessAuth> auth;
  std::optional<AppServerHarnessHost> host;
  std::optional<HarnessReleasePolicy> release;
  std::optional<JsonMap> metadata;
  bool operator==(const HeadlessHarnessConfig&) const = default;
};
constexpr auto json_record(const HeadlessHarnessConfig*) {
  using json::field;
  using R = HeadlessHarnessConfig;
  // The driver takes the first place even though it may be left out of an object, so an array form
  // has to start with it and put the protocol second.
  return json::record<R>(
      "HeadlessHarnessConfig", field("driver", &R::driver).defaulted(), field("protocol", &R::protocol),
      field("endpoint", &R::endpoint), field("sessionId", &R::session_id),
      field("auth", &R::auth).omit_if_absent(), field("host", &R::host).omit_if_absent(),
      field("release", &R::release).omit_if_absent(), field("metadata", &R::metadata).omit_if_absent());
}

// Tagged by "runtime": "pty" or "headless" ("app_server" is read as headless).
struct ResolvedHarnessConfig {
  // The order of the alternatives matters: is_pty tests for index 0, and a default-constructed
  // object holds an empty PtyHarnessConfig. Until a read has succeeded, is_pty() being true
  // therefore says nothing about the input.
  std::variant<PtyHarnessConfig, HeadlessHarnessConfig> config;

  bool is_pty() const { return config.index() == 0; }
  // Null when the other variant is held. The pointer refers into this object, so it must not be
  // used after config is reassigned or destroyed.
  const PtyHarnessConfig* pty() const { return std::get_if<PtyHarnessConfig>(&config); }
  const HeadlessHarnessConfig* headless() const { return std::get_if<HeadlessHarnessConfig>(&config); }
  bool operator==(const ResolvedHarnessConfig&) const = default;
};

// Reads a configuration from a value by its "runtime" member ("pty",
// "headless", or "app_server", which forces the driver); the value itself is
// left unchanged. Errors carry no position.
json::JsonResult<ResolvedHarnessConfig> parse_resolved_harness_config(const JsonValue& value);

// The harness members of a spawn request from the hosted service.
struct SpawnHarnessOutcome {
  // At most one of the two members is set. Test error first: an absent config alone does not tell
  // a rejected request from one that asks for nothing.
  std::optional<ResolvedHarnessConfig> config;  // absent: no configuration
  std::optional<std::string> error;             // set: reject the spawn
};
SpawnHarnessOutcome parse_spawn_harness_config(const JsonValue& request);

// The tagged reading of a parsed value, which it consumes.
bool read_resolved_harness_config(json::ValueSource& s, ResolvedHarnessConfig& out);

}  // namespace atb::types

namespace atb::json {

// Read: text is first read whole as a value, so a key given twice keeps its
// last value. Written: "runtime" first, then the variant's own members.
template <>
struct Codec<types::ResolvedHarnessConfig> {
  // Src is the kind of input being read. A parsed value can be searched for its tag directly;
  // other sources arrive as a stream, where "runtime" may come after the members it governs, so
  // they are turned into a value first.
  template <class Src>
  static bool read(Src& s, types::ResolvedHarnessConfig& out) {
    if constexpr (std::is_same_v<Src, ValueSource>) {
      return types::read_resolved_harness_config(s, out);
    } else {
      return read_via_value(s, out, ValueDialect::payload);
    }
  }
  // Text output, which leaves out the value_only credentials; to_value keeps them. Choose by
  // destination: text for files, values for the frames sent to a worker.
  static void write(JsonTextWriter& w, const types::ResolvedHarnessConfig& v);
  static nlohmann::json to_value(const types::ResolvedHarnessConfig& v);
};

}  // namespace atb::json
