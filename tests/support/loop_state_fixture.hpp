#pragma once
// A broker loop state without a service connection, over a temporary
// runtime folder (ephemeral or persistent): tests register worker handles,
// hand the loop's handlers frames, run ticks at instants they supply and
// read what the handlers sent out (events, stream commands).

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/loop_state/loop_state.hpp"

namespace atb_test {

class LoopStateFixture {
 public:
  struct Options {
    bool persistent = false;
    std::size_t events_capacity = atb::runtime::kBrokerOutboundCapacity;
    std::size_t commands_capacity = 8;
    std::optional<std::string> worker_program;
  };
  LoopStateFixture() : LoopStateFixture(Options{}) {}
  explicit LoopStateFixture(Options options);
  ~LoopStateFixture();

  atb::runtime::BrokerLoopState& state() { return *state_; }
  boost::asio::io_context& ioc() { return ioc_; }
  const std::filesystem::path& runtime_dir() const { return dir_; }

  // A handle without a process (the frame handlers only read and write its fields).
  atb::worker::WorkerHandle& add_worker(const std::string& name, atb::types::AgentSpec spec = {});

  // Runs the coroutine on the fixture's context to its end.
  void run(std::function<boost::asio::awaitable<void>()> body);
  // handle_worker_frame, to completion.
  void frame(const std::string& worker, nlohmann::json frame);

  // Every event payload the handlers queued since the last call.
  std::vector<nlohmann::json> take_events();
  std::vector<atb::protocol::ProtocolEnvelope> take_frames();
  std::vector<atb::service::BridgeCommand> take_commands();

  atb::net::Sender<atb::runtime::ListenApiRequest>& api_sender() { return api_tx_; }
  atb::net::Sender<atb::service::WorkspaceEvent>& service_sender() { return service_tx_; }
  atb::worker::WorkerFrameSender& frame_sender() { return state_->workers.frame_tx; }
  // Closes the outbound queue's consumer side.
  void close_events() { events_rx_.close(); }

 private:
  boost::asio::io_context ioc_;
  std::filesystem::path dir_;
  std::unique_ptr<atb::runtime::BrokerLoopState> state_;
  atb::runtime::FrameReceiver events_rx_;
  atb::net::Receiver<atb::service::BridgeCommand> commands_rx_;
  atb::net::Sender<atb::runtime::ListenApiRequest> api_tx_;
  atb::net::Sender<atb::service::WorkspaceEvent> service_tx_;
};

}  // namespace atb_test
