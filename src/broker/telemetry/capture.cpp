/*
 * Builds the JSON body for one telemetry event. `capture_body` takes the event's name from its
 * position in the variant, then lets the event's own fields and the common members fill one
 * properties object before the protocol layer turns it into text. The common members are written
 * second, so they would win if both used the same key. Nothing is kept between calls.
 */
#include "broker/telemetry/capture.hpp"

#include <type_traits>

#include "broker/protocol/swarm_report.hpp"

namespace atb::telemetry {

namespace {

// The platform this program was built for, in `uname -m` spelling.
constexpr std::string_view kBuildArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i686";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

// Fixed in the build like `kBuildArch`; the system's version comes from the identity instead.
constexpr std::string_view kBuildOs = "linux";

}  // namespace

// These words end up in the posted properties, so changing one changes the reported data. The
// return after the switch covers a value outside the listed enumerators.
std::string_view telemetry_source_text(TelemetrySource source) {
  switch (source) {
    case TelemetrySource::HumanCli:
      return "human_cli";
    case TelemetrySource::HumanDashboard:
      return "human_dashboard";
    case TelemetrySource::Agent:
      return "agent";
    case TelemetrySource::Protocol:
      return "protocol";
  }
  return "protocol";
}

std::string_view telemetry_event_name(const TelemetryEvent& event) {
  // The names must stand in the order of the variant's alternatives: index 4 gives "agent_crash".
  // A new alternative needs its name at the same position.
  static constexpr std::string_view kNames[] = {"broker_start",   "broker_stop", "agent_spawn",
                                                "agent_release",  "agent_crash", "message_send",
                                                "cli_command_run"};
  return kNames[event.index()];
}

// `p` must be an object or null, which becomes an object on the first write. An alternative
// without a branch below adds nothing and still compiles, so a new event with fields needs its own
// branch.
void add_event_properties(const TelemetryEvent& event, nlohmann::json& p) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // `if constexpr` is needed because each branch names fields that the other event types
        // need not have, and the visitor is compiled for each type.
        if constexpr (std::is_same_v<T, BrokerStop>) {
          p["uptime_seconds"] = e.uptime_seconds;
          p["agent_spawn_count"] = e.agent_spawn_count;
        } else if constexpr (std::is_same_v<T, AgentSpawn>) {
          p["cli"] = e.cli;
          p["runtime"] = e.runtime;
          p["spawn_source"] = telemetry_source_text(e.spawn_source);
          p["has_task"] = e.has_task;
          p["is_shadow"] = e.is_shadow;
        } else if constexpr (std::is_same_v<T, AgentRelease>) {
          p["cli"] = e.cli;
          p["release_reason"] = e.release_reason;
          p["lifetime_seconds"] = e.lifetime_seconds;
          p["release_source"] = telemetry_source_text(e.release_source);
        } else if constexpr (std::is_same_v<T, AgentCrash>) {
          p["cli"] = e.cli;
          // The test is for presence, not value: exit code 0 is written as 0, and an unknown code
          // as an explicit null, so the key is there for every crash.
          p["exit_code"] = e.exit_code ? nlohmann::json(*e.exit_code) : nlohmann::json(nullptr);
          p["lifetime_seconds"] = e.lifetime_seconds;
        } else if constexpr (std::is_same_v<T, MessageSend>) {
          p["is_broadcast"] = e.is_broadcast;
          p["has_thread"] = e.has_thread;
        } else if constexpr (std::is_same_v<T, CliCommandRun>) {
          p["command_name"] = e.command_name;
        }
      },
      event);
}

// Unlike a crash's exit code, an unknown version here leaves its key out altogether.
void add_common_properties(const TelemetryIdentity& identity, nlohmann::json& p) {
  p["app"] = "broker";
  p["surface"] = "broker";
  p["orchestrator_harness"] = identity.orchestrator_harness;
  // Both version members carry the same build constant and so can't differ.
  p["agent_trellan_version"] = ATB_VERSION;
  p["broker_version"] = ATB_VERSION;
  if (identity.cli_version) p["cli_version"] = *identity.cli_version;
  if (identity.sdk_version) p["sdk_version"] = *identity.sdk_version;
  p["os"] = kBuildOs;
  if (identity.os_version) p["os_version"] = *identity.os_version;
  p["arch"] = kBuildArch;
}

// The key is part of the returned text, so the body needs the same care as the key itself.
std::string capture_body(std::string_view api_key, const TelemetryIdentity& identity,
                         const TelemetryEvent& event) {
  protocol::TelemetryCapture capture;
  capture.api_key = std::string(api_key);
  capture.event = std::string(telemetry_event_name(event));
  capture.distinct_id = identity.distinct_id;
  add_event_properties(event, capture.properties);
  add_common_properties(identity, capture.properties);
  return protocol::telemetry_capture_body(capture);
}

}  // namespace atb::telemetry
