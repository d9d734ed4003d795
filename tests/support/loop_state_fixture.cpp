/*
 * Builds the broker's loop state by hand, without start-up, and keeps the far ends of its
 * channels: the take_ methods drain the events and commands that handlers send, while api_tx_ and
 * service_tx_ feed the state's inputs. Worker frames skip their channel, as frame calls the
 * handler directly. Coroutines run on the caller's thread inside run, which returns once the given
 * one has finished.
 */
#include "support/loop_state_fixture.hpp"

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "broker/runtime/handoffs.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {

namespace rt = atb::runtime;

LoopStateFixture::LoopStateFixture(Options options) {
  char tmpl[] = "/tmp/atb-loop-state-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  state_ = std::make_unique<rt::BrokerLoopState>();
  auto& s = *state_;
  if (options.persistent) {
    auto paths = rt::persistent_runtime_paths(dir_, "broker", dir_ / "state");
    s.runtime_paths = std::move(paths).value();
  } else {
    s.runtime_paths.state_path = dir_ / "state.json";
    s.runtime_paths.pending_path = dir_ / "pending.json";
  }
  s.persist = options.persistent;
  auto frames = atb::net::make_channel<atb::worker::WorkerFrame>(atb::worker::kWorkerFrameCapacity);
  // Needs runtime_paths to be settled already, as the log folder is taken from it.
  s.workers = atb::worker::new_worker_registry(std::move(frames.sender), {}, s.runtime_paths.worker_log_dir(),
                                               rt::SteadyClock::now());
  s.workers.worker_program = options.worker_program;
  s.worker_frames = std::move(frames.receiver);
  auto events = atb::net::make_channel<atb::protocol::ProtocolEnvelope>(options.events_capacity);
  s.api_events = std::move(events.sender);
  events_rx_ = std::move(events.receiver);
  auto commands = atb::net::make_channel<atb::service::BridgeCommand>(options.commands_capacity);
  // Copied here and moved on the next line, so both senders feed the same queue; the other order
  // would copy a moved-from sender.
  s.stream_commands = commands.sender;
  s.default_membership.commands = std::move(commands.sender);
  commands_rx_ = std::move(commands.receiver);
  auto api = atb::net::make_channel<rt::ListenApiRequest>(rt::kApiRequestCapacity);
  api_tx_ = std::move(api.sender);
  s.api_requests = std::move(api.receiver);
  auto service = atb::net::make_channel<atb::service::WorkspaceEvent>(1024);
  service_tx_ = std::move(service.sender);
  s.service_events = std::move(service.receiver);
  s.stdin_enabled = false;
  s.crash_insights_path = s.runtime_paths.crash_insights_path();
  s.owner_lease = std::chrono::duration_cast<rt::SteadyClock::duration>(rt::kOwnerLease);
}

LoopStateFixture::~LoopStateFixture() {
  state_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

atb::worker::WorkerHandle& LoopStateFixture::add_worker(const std::string& name, atb::types::AgentSpec spec) {
  // The name overrides the one in the spec, so that the map's key and the spec agree.
  spec.name = name;
  atb::worker::WorkerHandle h;
  h.spec = std::move(spec);
  // Backdated: a worker added at 12:00 counts as started and last active at 11:00.
  h.started_at = h.last_activity = rt::SteadyClock::now() - std::chrono::hours(1);
  ++state_->workers.roster_changes;
  // Adding a known name replaces its handle. The reference is to the stored handle, so a test can
  // go on changing it.
  return state_->workers.workers.insert_or_assign(name, std::move(h)).first->second;
}

void LoopStateFixture::run(std::function<boost::asio::awaitable<void>()> body) {
  bool done = false;
  auto wrapper = [&]() -> boost::asio::awaitable<void> {
    auto inner = body();
    co_await std::move(inner);
    done = true;
  };
  boost::asio::co_spawn(ioc_, wrapper(), boost::asio::detached);
  // Lets a context that stopped for lack of work run again; otherwise run_one would return 0 at
  // once and the loop would spin.
  ioc_.restart();
  while (!done) ioc_.run_one();
}

void LoopStateFixture::frame(const std::string& worker, nlohmann::json value) {
  run([&]() -> boost::asio::awaitable<void> {
    auto handling = rt::handle_worker_frame(*state_, atb::worker::WorkerFrame{worker, std::move(value)});
    co_await std::move(handling);
  });
}

std::vector<atb::protocol::ProtocolEnvelope> LoopStateFixture::take_frames() {
  std::vector<atb::protocol::ProtocolEnvelope> out;
  for (;;) {
    auto taken = events_rx_.try_recv();
    if (!taken.value) break;
    out.push_back(std::move(*taken.value));
  }
  return out;
}

// Empties the whole queue, so frames of other types are dropped: with "event", "x", "event"
// waiting, two payloads come back and nothing is left for take_frames.
std::vector<nlohmann::json> LoopStateFixture::take_events() {
  std::vector<nlohmann::json> out;
  for (auto& f : take_frames())
    if (f.type == "event") out.push_back(std::move(f.payload));
  return out;
}

std::vector<atb::service::BridgeCommand> LoopStateFixture::take_commands() {
  std::vector<atb::service::BridgeCommand> out;
  for (;;) {
    auto taken = commands_rx_.try_recv();
    if (!taken.value) break;
    out.push_back(std::move(*taken.value));
  }
  return out;
}

}  // namespace atb_test
