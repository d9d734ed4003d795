// Making the process's telemetry handle: opt-outs, the installation's
// anonymous id, the first-run notice, the sender and the common values.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "broker/telemetry/client_state.hpp"
#include "broker/telemetry/settings.hpp"
#include "broker/telemetry/setup.hpp"
#include "broker/telemetry/telemetry.hpp"
#include "common/blocking_child.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::telemetry {

namespace {

namespace fs = std::filesystem;

// Trimmed; absent when unset, not UTF-8 or blank.
std::optional<std::string> trimmed_env(const char* name) {
  auto value = platform::env_var(name);
  if (!value) return std::nullopt;
  std::string_view t = unicode::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool switched_off_by_environment() {
  for (const char* name : {"AGENT_TRELLAN_TELEMETRY_DISABLED", "DO_NOT_TRACK"}) {
    auto value = platform::env_var(name);
    if (value && switch_value_disables(*value)) return true;
  }
  return false;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !unicode::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The stored id, or a new one (stored when possible).
std::string machine_id(const fs::path& home) {
  fs::path path = machine_id_path(home);
  // A folder in its place, or a file that can't be read, gets a new id (not stored).
  if (auto bytes = platform::read_regular_file(path); bytes.ok() && unicode::is_valid_utf8(*bytes)) {
    std::string_view id = unicode::trim(*bytes);
    if (!id.empty()) return std::string(id);
  }
  std::string id = new_machine_id(host_name());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Replaced whole through a fresh temporary file: never written through a link.
  (void)platform::replace_file_contents(path, id);
  return id;
}

void show_notice_once(const std::optional<fs::path>& home) {
  LoadedPrefs loaded = load_telemetry_prefs(home);
  if (loaded.prefs.notified_at) return;
  std::fwrite(kTelemetryNotice.data(), 1, kTelemetryNotice.size(), stderr);
  std::fflush(stderr);
  // A file we can't read is the user's: leave it as it is.
  if (!home || loaded.state == LoadedPrefs::State::Unusable) return;
  types::TelemetryPrefs prefs = loaded.prefs;
  prefs.notified_at = notified_at_text(types::utc_now());
  fs::path path = telemetry_prefs_path(*home);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)platform::replace_file_keeping_mode(path, telemetry_prefs_file_text(prefs), 0644);
}

std::optional<std::string> os_release() {
  auto run = child::run_and_capture("uname", {"-r"});
  if (!run.ok() || !run->status.success() || !unicode::is_valid_utf8(run->out)) return std::nullopt;
  std::string_view t = unicode::trim(run->out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string orchestrator_harness() {
  for (const char* name : {"AGENT_TRELLAN_ORCHESTRATOR_HARNESS", "VOSSMERE_HARNESS", "X_VOSSMERE_HARNESS"}) {
    auto value = platform::env_var(name);
    if (!value) continue;
    if (auto label = harness_label_from(*value)) return *label;
  }
  return "unknown";
}

}  // namespace

TelemetryClient init_telemetry(boost::asio::io_context& context) {
  if (switched_off_by_environment()) return TelemetryClient{};
  // Without a write key nothing could be sent: no notice, no files.
  auto api_key = trimmed_env(kTelemetryKeyVar);
  if (!api_key) return TelemetryClient{};
  const std::optional<fs::path> home = platform::home_dir();
  if (load_telemetry_prefs(home).prefs.enabled == false) return TelemetryClient{};

  auto state = std::make_shared<TelemetryClient::State>();
  state->api_key = *api_key;
  state->identity.distinct_id = home ? sha256_hex(machine_id(*home)) : std::string("unknown");
  show_notice_once(home);

  auto base = trimmed_env(kTelemetryUrlVar).value_or(std::string(kDefaultCaptureBaseUrl));
  state->sender = CaptureSender::start(context, capture_url(base));
  state->identity.cli_version = trimmed_env("AGENT_TRELLAN_CLI_VERSION");
  state->identity.sdk_version = trimmed_env("AGENT_TRELLAN_SDK_VERSION");
  state->identity.os_version = os_release();
  state->identity.orchestrator_harness = orchestrator_harness();
  return TelemetryClient(std::move(state));
}

}  // namespace atb::telemetry
