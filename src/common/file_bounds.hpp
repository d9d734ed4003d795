#pragma once
// How large each kind of file the program reads from outside may be
// (platform::read_outside_file refuses a larger one). Each bound is far
// above what the program itself writes there, and far below what would
// take the machine's memory.

#include <cstddef>

namespace atb::file_bounds {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// connection.json: a URL, a key, two numbers.
inline constexpr std::size_t kConnectionFile = 64 * kKiB;
// The state file: one record per agent, each with its first task (a
// request body, at most 2 MiB).
inline constexpr std::size_t kStateFile = 256 * kMiB;
// The pending-deliveries file: every message not yet delivered, each up to
// a request body.
inline constexpr std::size_t kPendingFile = 1024 * kMiB;
// crash-insights.json: at most 500 short records.
inline constexpr std::size_t kCrashFile = 16 * kMiB;
// A continuity note: an agent's summary and its first task.
inline constexpr std::size_t kContinuityNote = 16 * kMiB;
// A configuration file of the user or the project (.mcp.json, .cursor/mcp.json,
// opencode.json, Gemini CLI's settings and trusted folders).
inline constexpr std::size_t kConfigFile = 4 * kMiB;
// Telemetry's preferences and machine id.
inline constexpr std::size_t kSmallFile = 64 * kKiB;

}  // namespace atb::file_bounds
