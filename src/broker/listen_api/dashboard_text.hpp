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
// The most text bytes the broadcast holds at once (the newest text always):
// a burst of large events pushes the oldest out, and a client behind them
// gets the lag notice, as when it falls a whole capacity behind.
inline constexpr std::size_t kDashboardBroadcastByteLimit = 8 * 1024 * 1024;

inline std::size_t dashboard_text_bytes(const DashboardText& item) {
  return item.text ? item.text->size() : 0;
}

// The broker's dashboard broadcast, bounded by number and by bytes.
inline DashboardSender make_dashboard_broadcast(std::size_t capacity = kDashboardBroadcastCapacity,
                                                std::size_t byte_limit = kDashboardBroadcastByteLimit) {
  return net::make_broadcast_sender<DashboardText>(capacity, byte_limit, &dashboard_text_bytes);
}

}  // namespace atb::listen_api
