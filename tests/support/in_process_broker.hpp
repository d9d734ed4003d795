#pragma once
// A whole broker in this process: the in-process service fake (with its
// stateful model), start-up through `start_broker` on the harness's own
// io_context, then the real loop state. Tests drive it between turns: they
// register worker handles, call the handlers, run ticks at instants they
// supply, send API requests and read what reached the dashboard stream.

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/runtime/init.hpp"
#include "fakes/fake_service_model.hpp"
#include "fakes/fake_vossmere.hpp"

namespace atb_test {

class InProcessBroker {
 public:
  struct Options {
    bool persistent = false;
    std::string name = "harness";
    std::string channels = "general";
    std::optional<std::string> worker_program;
    // Sets the service environment beyond the base URL (keys, workspaces).
    std::function<void(FakeServiceModel&)> prepare;
  };
  InProcessBroker() : InProcessBroker(Options{}) {}
  explicit InProcessBroker(Options options);
  ~InProcessBroker();

  // Empty when start-up succeeded.
  const std::optional<std::string>& start_error() const { return start_error_; }
  atb::runtime::BrokerLoopState& state() { return *state_; }
  FakeVossmere& service() { return fake_; }
  FakeServiceModel& model() { return model_; }
  boost::asio::io_context& ioc() { return ioc_; }
  std::uint16_t api_port() const { return taps_.api_port; }
  const std::filesystem::path& folder() const { return dir_; }
  atb::net::Sender<atb::runtime::ListenApiRequest>& api_sender() { return taps_.api_requests; }

  // Runs the coroutine to its end on the harness's context.
  void run(std::function<boost::asio::awaitable<void>()> body);
  // Runs whatever is ready on the context now (no waiting).
  void settle() {
    ioc_.restart();
    ioc_.poll();
  }
  // The main loop until something asks it to stop, then the shutdown.
  void run_loop_and_shutdown();
  // Dashboard texts that arrived so far, parsed.
  std::vector<nlohmann::json> take_dashboard();

 private:
  FakeVossmere fake_;
  FakeServiceModel model_{fake_};
  boost::asio::io_context ioc_;
  std::filesystem::path dir_;
  atb::runtime::StartTaps taps_;
  std::unique_ptr<atb::runtime::BrokerLoopState> state_;
  std::optional<std::string> start_error_;
};

}  // namespace atb_test
