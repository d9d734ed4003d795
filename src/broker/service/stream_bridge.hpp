#pragma once
// The stream bridge of one workspace: keeps one stream connection, passes
// every raw event on unchanged, announces connection changes and keeps the
// broker's channel subscriptions. A dropped connection is made again by the
// stream client's own task, once per drop; only when that task has given up
// (or the first connect failed) does the bridge pause and connect a new
// client. Commands are taken in every state: a
// Publish or channel change at once (subscriptions reach the service at
// once when connected, else at the next connection), and a Shutdown or the
// closing of the command channel ends the bridge at once.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/service/session.hpp"
#include "net/channel.hpp"

namespace atb::service {

inline constexpr std::chrono::milliseconds kBridgeRetryPause{3000};

// Channel name -> number of requests; a name is present while its count is at least 1.
struct ChannelCounts {
  std::mutex mu;
  std::map<std::string, std::uint64_t> counts;
};

// Every occurrence of a name adds 1.
std::shared_ptr<ChannelCounts> channel_counts_from(const std::vector<std::string>& channels);

struct BridgeSettings {
  std::string stream_base_url;
  WorkspaceServiceClient client;
  std::shared_ptr<ChannelCounts> channel_counts;
  bool emit_events = false;
  // The pause after a failed connect, or after the client's task gave up; tests shorten it.
  std::chrono::milliseconds retry_pause = kBridgeRetryPause;
  // Scales the stream client's own reconnect backoff (1 in production).
  double backoff_scale = 1.0;
};

// The value the bridge sends for a connection change.
nlohmann::json connection_notice(std::string_view status);
nlohmann::json channel_join_notice(std::string_view channel);

// Must run on a strand (or a one-thread context): its two inner tasks share state.
boost::asio::awaitable<void> run_vossmere_ws_bridge(BridgeSettings settings,
                                                    net::Sender<nlohmann::json> events_out,
                                                    net::Receiver<BridgeCommand> commands);

}  // namespace atb::service
