/*
 * Prepares channels in three passes over all workspaces: default channels, extra channels, then
 * stream subscriptions. Each call is awaited before the next starts, so membership has been
 * attempted everywhere before the first subscribe is sent. Debug lines mark the passes.
 */
#include "broker/runtime/channel_startup.hpp"

#include "broker/service/channel_membership.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

boost::asio::awaitable<void> ensure_startup_channels(std::vector<service::WorkspaceHandle>& handles,
                                                     const std::vector<std::string>& extra_channels,
                                                     const StartupDebug& debug) {
  debug.line("ensuring default channels for " + std::to_string(handles.size()) + " workspaces");
  for (auto& h : handles) {
    auto ensuring = service::ensure_default_channel_membership(h.client);
    co_await std::move(ensuring);
  }
  debug.line("default channels ensured");
  debug.line("ensuring extra channels count=" + std::to_string(extra_channels.size()));
  // Runs even when the extra list is empty; only the subscribing below is skipped in that case.
  for (auto& h : handles) {
    auto ensuring = service::ensure_extra_channel_membership(h.client, extra_channels);
    co_await std::move(ensuring);
  }
  debug.line("extra channels ensured");
  if (!extra_channels.empty()) {
    debug.line("subscribing websocket control channels");
    for (auto& h : handles) {
      // The result is discarded, so a failed send does not stop the remaining workspaces or
      // start-up.
      auto sending = h.commands.send(service::BridgeCommand::subscribe(extra_channels));
      (void)co_await std::move(sending);
    }
    debug.line("websocket subscriptions updated");
  }
}

}  // namespace atb::runtime
