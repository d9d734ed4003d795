#pragma once
// What one local agent has asked its workspace's stream to carry (kept in
// step by requests/stream_holds.hpp). Main loop only.

#include <string>
#include <vector>

#include "broker/service/session.hpp"
#include "net/channel.hpp"

namespace atb::requests {

struct StreamHold {
  std::string workspace_id;
  net::Sender<service::BridgeCommand> commands;
  std::vector<std::string> channels;  // exact names, as sent
};

}  // namespace atb::requests
