#pragma once
// Event lines: one compact JSON object per event on standard error,
// {"payload": ..., "ts": RFC 3339 UTC, "type": ...}, written only when the
// emitter is switched on.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace atb::protocol {

struct EventEmitter {
  bool enabled = false;
};

// Never fails; waits only for the standard error lock. Does not read the
// clock when the emitter is off.
void emit_event(const EventEmitter& emitter, std::string_view type, nlohmann::json payload);

// 2026-01-05T09:30:00+00:00, with .mmm, .uuuuuu or .nnnnnnnnn only when the
// sub-second part needs it.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);
// The same ending in "Z".
std::string format_rfc3339_utc_z(std::chrono::system_clock::time_point time);

// The line without its line feed.
std::string event_line_text(std::string_view type, const nlohmann::json& payload, std::string_view ts);

}  // namespace atb::protocol
