// An agent's continuity notes across a restart: notes saved before its
// worker died are typed into the restarted agent when it prints a load block.
#include "broker/runtime/continuity_command.hpp"
#include "tick_harness.hpp"

namespace atb_test {
namespace {

void type_into(TickHarness& h, const std::string& name, const std::string& text) {
  auto writing = atb::worker::write_worker_frame(h.state->workers, name, "write_pty", std::nullopt,
                                                 Json{{"data", text}});
  auto written = h.run(std::move(writing));
  ASSERT_TRUE(written.ok()) << written.error().chain_text();
}

TEST(ContinuityAcrossRestart, SavedNotesReachTheRestartedAgent) {
  TickHarness h;
  const auto input_log = h.dir() / "input.log";
  h.state->workers.base_env.emplace_back("FAKE_NO_ECHO", "1");
  h.state->workers.base_env.emplace_back("FAKE_PROMPT", "\\e[0m");
  h.state->workers.base_env.emplace_back("FAKE_INPUT_LOG", input_log.string());
  atb::types::RestartPolicy policy;
  policy.cooldown_ms = 600000;
  h.spawn_agent("keeper", policy);

  // The notes as the loop stores them when the agent asks to save them.
  h.run(atb::runtime::handle_continuity_command(*h.state, "keeper", "save", "remember the plan"));
  const auto notes = h.dir() / "continuity" / "keeper.json";
  ASSERT_NE(spawn_test::read_file(notes).find("remember the plan"), std::string::npos);

  h.signal_worker("keeper", SIGKILL);
  h.tick_until([&] { return !atb::worker::worker_exists(h.state->workers, "keeper"); });
  *h.state->restart_states.at("keeper").last_restart_at -= 24h;
  const auto readies_before = h.events_of("worker_ready").size();
  h.tick();
  ASSERT_TRUE(atb::worker::worker_exists(h.state->workers, "keeper"));
  // The worker reads the agent's blocks once the agent is ready.
  h.tick_until([&] { return h.events_of("worker_ready").size() > readies_before; });

  type_into(h, "keeper", "say kind: continuity\\r\\naction: load\\r\\n\\r\\n\r");
  const std::string expected = "## Continuity Context (from previous session as 'keeper')";
  h.tick_until([&] { return spawn_test::read_file(input_log).find(expected) != std::string::npos; });
  EXPECT_NE(spawn_test::read_file(input_log).find("remember the plan"), std::string::npos);
}

}  // namespace
}  // namespace atb_test
