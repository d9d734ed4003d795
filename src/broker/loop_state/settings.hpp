#pragma once
// The broker's settings from the environment. Each is read when it is
// asked for; an absent, non-UTF-8 or unparsable value gives the default.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atb::runtime {

// The millisecond rule on a raw value: trimmed, "+"? digits only, at most
// 2^64-1; below `minimum` is raised to it; anything else gives `fallback`.
std::chrono::milliseconds parse_millis_setting(std::optional<std::string_view> raw, std::uint64_t fallback,
                                               std::uint64_t minimum);

std::chrono::milliseconds delivery_retry_interval();          // 1000, at least 50
std::chrono::milliseconds http_api_event_emit_timeout();      // 200, at least 25
std::chrono::milliseconds http_api_local_delivery_timeout();  // 3000, at least 100
std::chrono::milliseconds http_api_vossmere_send_timeout();   // 20000, at least 500

// Off when unset, empty, "0" or "false" (any case); on for every other text.
bool startup_debug_enabled();
bool startup_switch_value(std::optional<std::string_view> raw);
// On for "1", "on", "yes", "true" (trimmed, any ASCII case).
bool env_flag_enabled(const char* name);
bool general_switch_value(std::optional<std::string_view> raw);

// Split at ",", pieces trimmed, empty ones dropped, order and duplicates kept.
std::vector<std::string> split_on_comma(std::string_view text);
// TRELLAN_DEFAULT_CHANNELS by that rule; "general", "engineering" when it yields nothing.
std::vector<std::string> default_channels_from_env();

// (rows, columns) of the controlling terminal's window; none without one.
std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size();
// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t system_time_unix();

}  // namespace atb::runtime
