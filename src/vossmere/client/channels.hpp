#pragma once
// Making sure a channel exists and the calling agent is in it, and finding
// the participants of a direct-message conversation in the workspace listing.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "vossmere/client/operations.hpp"

namespace vossmere {

struct ChannelJoinOutcome {
  std::string channel;   // the requested name as given
  bool created = false;  // false: the service answered 409 to the create
  bool joined = false;   // false: the service answered 409 to the join
};

// Create, then join, each tolerating an Api error with HTTP status 409.
Call<ChannelJoinOutcome> create_and_join_channel(VossMere client, CreateChannelRequest request);

// The participants of the first conversation whose id equals the trimmed id;
// empty when none matches or the id is blank (nothing is sent then).
Call<std::vector<std::string>> conversation_participants(VossMere client, std::string conversation_id);

}  // namespace vossmere
