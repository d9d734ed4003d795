#pragma once
// The fields of each workspace handle that summaries and the workspaces
// environment text are made from, as views into the handles.

#include <vector>

#include "broker/protocol/summaries.hpp"
#include "broker/service/session.hpp"

namespace atb::service {

std::vector<protocol::MembershipFields> membership_fields(const std::vector<WorkspaceHandle>& handles);

}  // namespace atb::service
