#pragma once
// How a message is to be typed into an agent; shared with the broker's deliveries.

#include <string_view>

namespace vossmere {

enum class MessageInjectionMode { Wait, Steer };

// "wait" or "steer".
std::string_view injection_mode_text(MessageInjectionMode mode);

}  // namespace vossmere
