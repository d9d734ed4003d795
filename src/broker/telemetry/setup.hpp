#pragma once
// The decisions and texts of telemetry set-up, apart from the files and the
// environment they are read from.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "broker/types/crash_insights.hpp"
#include "broker/types/utc_time.hpp"

namespace atb::telemetry {

// An opt-out value: exactly "1", or "true" in any ASCII case; never trimmed.
bool switch_value_disables(std::string_view value);

// A harness variable's value when it qualifies: trimmed, not empty, only
// ASCII letters, digits and " ()+,-./:;=_"; cut to 120 characters and
// lower-cased. Nothing when it doesn't qualify.
std::optional<std::string> harness_label_from(std::string_view value);

// RFC 3339 in UTC with the offset "+00:00"; the fraction only when not zero,
// with 3, 6 or 9 digits (the fewest that are exact).
std::string notified_at_text(types::UtcTime time);

// Lower-case hex SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

// "<host>-<32 random hex digits>"; the host "unknown" when absent.
std::string new_machine_id(const std::optional<std::string>& host_name);

// The two lines shown before the first event of an installation.
inline constexpr std::string_view kTelemetryNotice =
    "Agent Trellan collects anonymous usage data to improve the product.\n"
    "Run `agent-trellan telemetry disable` to opt out.\n";

// Files below the home folder.
std::filesystem::path telemetry_prefs_path(const std::filesystem::path& home);
std::filesystem::path machine_id_path(const std::filesystem::path& home);

// The preferences file as found.
struct LoadedPrefs {
  enum class State { Missing, Parsed, Unusable } state = State::Missing;
  types::TelemetryPrefs prefs;  // defaults unless parsed
};
LoadedPrefs load_telemetry_prefs(const std::optional<std::filesystem::path>& home);

// Pretty JSON, `enabled` then `notified_at` (absent ones as null), no final line break.
std::string telemetry_prefs_file_text(const types::TelemetryPrefs& prefs);

}  // namespace atb::telemetry
