#pragma once
// One log line: UTC RFC 3339 time with fractional seconds, level, target and
// colon, message, fields as name=value; colour escapes optional.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace atb::logging {

std::string format_log_line(std::chrono::system_clock::time_point when, log::Level level,
                            std::string_view target, std::string_view message,
                            std::span<const log::Field> fields, bool ansi);

}  // namespace atb::logging
