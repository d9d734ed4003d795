#pragma once
// The maintenance tick in-process: the loop harness's state and io_context,
// plus the agent-state channel, a fake service with one workspace whose key
// the broker holds, real PTY workers of this program over the fake agents,
// and captured log lines. Tests run ticks themselves and hand the workers'
// frames to the loop's handler between ticks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../broker_loop/loop_harness.hpp"
#include "../spawn/spawn_harness.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "broker/loop_state/restart.hpp"
#include "broker/loop_state/runtime_paths.hpp"
#include "fakes/fake_service_model.hpp"
#include "fakes/fake_vossmere.hpp"
#include "support/beside_calls.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {

inline const std::string kFakeEchoAgent = std::string(ATB_FAKES_DIR) + "/fake-echo-agent";

struct AgentStateSeen {
  std::string name, state, reason;
  bool operator==(const AgentStateSeen&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const AgentStateSeen& s) {
  return os << s.name << "/" << s.state << "/" << s.reason;
}

class TickHarness : public LoopHarness {
 public:
  explicit TickHarness(bool persistent = false) : model_(fake) {
    spawn_test::log_capture();
    if (persistent) {
      auto paths = atb::runtime::persistent_runtime_paths(dir(), "broker", dir() / "state");
      if (!paths.ok()) throw std::runtime_error(paths.error().chain_text());
      state->runtime_paths = std::move(paths).value();
    } else {
      state->runtime_paths.state_path = dir() / "state.json";
      state->runtime_paths.pending_path = dir() / "pending.json";
    }
    state->persist = persistent;
    auto commands = atb::net::make_channel<atb::service::BridgeCommand>(64);
    state->stream_commands = std::move(commands.sender);
    commands_ = std::move(commands.receiver);
    workspace = model_.add_workspace();
    state->service_client =
        atb::service::make_workspace_service_client(fake.base_url(), workspace.api_key, "broker");
    state->workers.worker_program = std::string(ATB_BINARY);
  }

  // One tick with the time-outs and retries judged at `now`; the restarts
  // it began beside the loop are taken back as the loop would.
  void tick(SteadyClock::time_point now = SteadyClock::now()) {
    run(atb::runtime::maintenance::run_maintenance_at(*state, now));
    run(finish_beside_calls(*state));
  }
  // Ticks (handing frames over between them) until `done` holds.
  void tick_until(const std::function<bool()>& done) {
    wait_until([&] {
      pump_frames();
      tick();
      return done();
    });
  }
  // Every frame the workers sent so far goes through the loop's handler.
  void pump_frames() {
    for (;;) {
      auto taken = state->worker_frames.try_recv();
      if (!taken.value) return;
      run(atb::runtime::handle_worker_frame(*state, std::move(*taken.value)));
    }
  }

  // A real PTY worker over the fake echo agent, as a spawn request starts it;
  // with a policy, its restart entry too.
  void spawn_agent(const std::string& name, std::optional<atb::types::RestartPolicy> policy,
                   std::optional<std::string> cwd = std::nullopt,
                   std::optional<std::string> task = std::nullopt, bool skip_trellan_prompt = true) {
    atb::worker::SpawnInputs inputs;
    inputs.spec.name = name;
    inputs.spec.cli = kFakeEchoAgent;
    inputs.spec.cwd = std::move(cwd);
    inputs.parent = "Dashboard";
    // The first start never registers; the entry's flag decides for restarts.
    inputs.skip_trellan_prompt = true;
    std::optional<atb::Result<atb::types::AgentSpec>> spawned;
    run(spawn_into(state->workers, inputs, spawned));
    if (!spawned->ok()) throw std::runtime_error(spawned->error().chain_text());
    if (policy)
      atb::runtime::remember_restart_state(state->restart_states, name,
                                           atb::runtime::RestartSpawnInputs{inputs, std::move(task)},
                                           skip_trellan_prompt, *policy);
  }

  // Agent states handed to the stream bridge so far.
  std::vector<AgentStateSeen> take_states() {
    std::vector<AgentStateSeen> out;
    for (;;) {
      auto taken = commands_.try_recv();
      if (!taken.value) break;
      const auto& v = taken.value->value;
      out.push_back({v["agent"]["name"], v["state"], v.value("reason", "")});
    }
    return out;
  }
  std::vector<Json> events_of(const std::string& kind) {
    auto more = take_events();
    seen_.insert(seen_.end(), more.begin(), more.end());
    std::vector<Json> out;
    for (const auto& e : seen_)
      if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  std::size_t release_calls() const { return fake.requests_to("POST", "/v1/agents/release").size(); }
  std::vector<spawn_test::LogEvent> logs(const std::string& message) {
    return spawn_test::log_capture().matching(message);
  }

  FakeVossmere fake;
  FakeWorkspaceInfo workspace;

 private:
  static asio::awaitable<void> spawn_into(atb::worker::WorkerRegistry& registry,
                                          atb::worker::SpawnInputs inputs,
                                          std::optional<atb::Result<atb::types::AgentSpec>>& out) {
    auto spawning = atb::worker::spawn_worker(registry, std::move(inputs));
    out.emplace(co_await std::move(spawning));
  }

  FakeServiceModel model_;
  atb::net::Receiver<atb::service::BridgeCommand> commands_;
  std::vector<Json> seen_;
};

}  // namespace atb_test
