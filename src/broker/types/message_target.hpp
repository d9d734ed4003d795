#pragma once
// How the target text of an inbound message is classified before routing.

#include <string_view>

namespace atb::types {

enum class MessageTargetForm { ChannelTarget, ThreadTarget, DirectTarget };

// "#..." is a channel, exactly "thread" is the thread marker, anything else
// (the empty text included) names an agent, a user or a conversation.
constexpr MessageTargetForm parse_target_prefix(std::string_view target) noexcept {
  if (!target.empty() && target.front() == '#') return MessageTargetForm::ChannelTarget;
  if (target == "thread") return MessageTargetForm::ThreadTarget;
  return MessageTargetForm::DirectTarget;
}

}  // namespace atb::types
