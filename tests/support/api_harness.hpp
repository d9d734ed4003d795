#pragma once
// The local API's router and server on 127.0.0.1:0 in this process, on an
// io_context run by a few threads; the test plays the broker's loop: it
// takes the requests the handlers send, looks at them and answers, drops
// the reply or closes the channel.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/listen_api/build_router.hpp"
#include "broker/loop_messages/io.hpp"
#include "broker/loop_messages/listen_api_request.hpp"
#include "net/channel.hpp"

namespace atb_test {

class ApiHarness {
 public:
  struct Options {
    std::optional<std::string> api_key = std::string("test-key");
    std::vector<atb::protocol::MembershipSummary> memberships;
    std::optional<std::string> default_workspace_id;
    std::optional<std::string> workspace_key;
    // More routes beside the built ones.
    std::function<void(atb::listen_api::ApiRouter&)> extra_routes;
    std::size_t threads = 3;
  };
  ApiHarness() : ApiHarness(Options{}) {}
  explicit ApiHarness(Options options);
  ~ApiHarness();

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& ioc() { return ioc_; }
  const atb::listen_api::ApiRouter& router() const { return *router_; }
  atb::listen_api::DashboardSender& events() { return events_; }
  atb::listen_api::ReplayBuffer& replay() { return replay_; }
  // The broker's outbound event queue, read by the real broadcast task.
  atb::runtime::FrameSender& frames() { return frames_; }
  // Queues an "event" frame with that payload (waits for room).
  void emit(nlohmann::json payload);

  // The next request the handlers sent; none when none came in time.
  std::optional<atb::runtime::ListenApiRequest> next_request(
      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // How many requests wait in the channel now.
  std::size_t queued() const { return loop_.size(); }
  // The loop stops receiving: handing over fails from now on.
  void close_loop();

  // Runs a coroutine on the harness's context and waits for its end.
  void run(std::function<boost::asio::awaitable<void>()> body);

 private:
  boost::asio::io_context ioc_;
  atb::net::Receiver<atb::runtime::ListenApiRequest> loop_;
  atb::listen_api::DashboardSender events_;
  atb::listen_api::ReplayBuffer replay_{atb::listen_api::kReplayCapacity};
  atb::runtime::FrameSender frames_;
  std::shared_ptr<const atb::listen_api::ApiRouter> router_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace atb_test
