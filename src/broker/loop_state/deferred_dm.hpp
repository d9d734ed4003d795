#pragma once
// A direct message from the service whose participants are being looked up
// beside the loop. While one is out, the loop takes no further service
// event (they wait in their channel, in order, behind it) but goes on with
// every other source; the lookup comes back as a finished call.

#include <optional>
#include <string>

#include "broker/service/event_mapping.hpp"
#include "broker/service/session.hpp"

namespace atb::runtime {

struct DeferredDmDelivery {
  std::string workspace_id;
  std::optional<std::string> workspace_alias;
  service::WorkspaceHandle session;
  service::InboundTrellanEvent message;
  std::string display_target;
};

}  // namespace atb::runtime
