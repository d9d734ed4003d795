#pragma once
// Reading "context N% left" notices from agent output.

#include <cstdint>
#include <optional>
#include <string_view>

namespace atb::pty_worker {

// The percentage of the last "context <digits>% left" notice in the text,
// capped at 100; nothing when there is none or the last one's digits are not
// ASCII. Digits, blanks and word boundaries follow Unicode classes.
std::optional<uint8_t> read_context_left_percent(std::string_view text);

}  // namespace atb::pty_worker
