#pragma once
// The participant names of a direct-message conversation, for routing a DM
// that names no local worker. Never fails: problems end in an empty list and
// a warning.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "broker/service/session.hpp"
#include "vossmere/client/dm_participants.hpp"

namespace atb::service {

inline constexpr std::string_view kDmParticipantsTarget = "trellan_broker::vossmere::dm_participants";

// The cache must stay with the caller, untouched by others, until the call ends.
boost::asio::awaitable<std::vector<std::string>> resolve_dm_participants(WorkspaceServiceClient client,
                                                                         vossmere::DmParticipantsCache& cache,
                                                                         std::string workspace_id,
                                                                         std::string conversation_id);

}  // namespace atb::service
