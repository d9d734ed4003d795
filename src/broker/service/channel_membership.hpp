#pragma once
// Making the broker's own agent of a workspace a member of its channels:
// the two default channels every workspace gets, and extra ones named on the
// command line or in an agent's spawn record. Problems are logged, never
// returned.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "broker/service/session.hpp"

namespace atb::service {

struct DefaultChannel {
  std::string_view name;
  std::string_view topic;
};
inline constexpr DefaultChannel kDefaultChannels[] = {{"general", "General discussion"},
                                                      {"engineering", "Engineering discussion"}};

boost::asio::awaitable<void> ensure_default_channel_membership(WorkspaceServiceClient client);
// Names other than the two defaults (exact, case-sensitive), in order, duplicates kept.
boost::asio::awaitable<void> ensure_extra_channel_membership(WorkspaceServiceClient client,
                                                             std::vector<std::string> channels);

}  // namespace atb::service
