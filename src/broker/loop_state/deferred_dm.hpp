#pragma once
// A direct message from the service whose participants are being looked up
// beside the loop. While one is out, the loop takes no further service
// event (they wait in their channel, in order, behind it) but goes on with
// every other source; the lookup's end rings the loop's wake-up.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/service/event_mapping.hpp"
#include "broker/service/session.hpp"
#include "vossmere/client/dm_participants.hpp"

namespace atb::runtime {

// Written once by the lookup task, read by the loop after `done`.
struct DmLookupResult {
  std::mutex mu;
  bool done = false;
  std::vector<std::string> participants;
  // The loop's cache, lent to the lookup for its call and handed back here.
  vossmere::DmParticipantsCache cache;
};

struct DeferredDmDelivery {
  std::string workspace_id;
  std::optional<std::string> workspace_alias;
  service::WorkspaceHandle session;
  service::InboundTrellanEvent message;
  std::string display_target;
  std::shared_ptr<DmLookupResult> lookup;

  bool ready() const {
    std::lock_guard lock(lookup->mu);
    return lookup->done;
  }
};

}  // namespace atb::runtime
