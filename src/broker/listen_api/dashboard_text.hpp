#pragma once
// One item of the dashboard broadcast: an event's compact JSON text, shared
// and immutable, with its "seq" read once by the broadcast task so that
// dashboard connections parse nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/broadcast_channel.hpp"

namespace atb::listen_api {

struct DashboardText {
  std::shared_ptr<const std::string> text;
  std::optional<std::uint64_t> seq;  // the event's "seq" when it is an unsigned integer
};

using DashboardSender = net::BroadcastSender<DashboardText>;
using DashboardReceiver = net::BroadcastReceiver<DashboardText>;

inline constexpr std::size_t kDashboardBroadcastCapacity = 512;

}  // namespace atb::listen_api
