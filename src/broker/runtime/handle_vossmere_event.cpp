#include "broker/runtime/handoffs.hpp"
#include "broker/runtime/loop_state.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

boost::asio::awaitable<void> handle_vossmere_event(service::WorkspaceEvent event, BrokerLoopState&) {
  std::string type;
  if (auto t = event.event.find("type"); t != event.event.end() && t->is_string())
    type = t->get<std::string>();
  log::info("trellan_broker::runtime::event_loop", "received vossmere ws event",
            {log::field("ws_type", type), log::field("workspace_id", event.workspace_id)});
  co_return;
}

}  // namespace atb::runtime
