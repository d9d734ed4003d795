// A long burst of messages pushed at once into a whole wrap session: every
// one is typed once, in order, and verified by its echo; none is given up.
// Run against the echo agent, which echoes a byte per write, and against `cat`.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "broker/terminal/injection.hpp"
#include "e2e/wrap/wrap_fixture.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

constexpr int kBurst = 120;
constexpr const char* kVerified = "wrap: delivery echo verified";
constexpr const char* kGivenUp = "wrap: delivery verification failed";

std::string event_id(int i) {
  return "burst-" + std::to_string(i);
}
std::string body(int i) {
  return "burst message number " + std::to_string(i) + " of the long queue";
}

// The event ids of the verified lines of the log, in the order they were written.
std::vector<std::string> verified_ids(const std::string& err) {
  std::vector<std::string> ids;
  for (auto at = err.find(kVerified); at != std::string::npos; at = err.find(kVerified, at + 1)) {
    auto line_end = err.find('\n', at);
    std::string line = err.substr(at, line_end == std::string::npos ? std::string::npos : line_end - at);
    auto id_at = line.find("burst-");
    if (id_at == std::string::npos) continue;
    auto id_end = line.find_first_not_of("burst-0123456789", id_at);
    ids.push_back(line.substr(id_at, id_end == std::string::npos ? std::string::npos : id_end - id_at));
  }
  return ids;
}

// Each verified once, in the order of their numbers. Two echoes completed by
// one look at the agent are told newest first, so the log's order is not the
// typing order (that one is checked on what the agent read).
std::vector<std::string> verified_once_each(const std::string& err) {
  auto ids = verified_ids(err);
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a.substr(6)) < std::stoi(b.substr(6)); });
  return ids;
}

// Waits until `count` messages are verified, or one is given up, or the deadline.
bool wait_verified(WrapTerminal& wrap, std::size_t count, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto err = wrap.err_text();
    if (err.find(kGivenUp) != std::string::npos) return false;
    if (verified_ids(err).size() >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The end of the log, where a failure shows.
std::string log_tail(const WrapTerminal& wrap) {
  auto err = wrap.err_text();
  return err.size() > 6000 ? err.substr(err.size() - 6000) : err;
}

std::vector<std::string> expected_ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < kBurst; ++i) ids.push_back(event_id(i));
  return ids;
}

void push_burst(WrapWorld& world) {
  for (int i = 0; i < kBurst; ++i) {
    json event = {{"type", "message.created"},
                  {"channel", "general"},
                  {"text", body(i)},
                  {"from", "alice"},
                  {"event_id", event_id(i)}};
    ASSERT_TRUE(world.push(event));
  }
}

TEST(WrapBurst, EveryMessageOfALongBurstIsTypedOnceInOrderAndVerified) {
  WrapWorld world;
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  push_burst(world);
  // Generous: the burst needs a small fraction of this.
  EXPECT_TRUE(wait_verified(wrap, kBurst, 300s)) << log_tail(wrap);
  auto err = wrap.err_text();
  EXPECT_EQ(err.find(kGivenUp), std::string::npos);
  EXPECT_EQ(verified_once_each(err), expected_ids());

  // The agent got exactly the texts, one after another, each with its Enter.
  std::string expected;
  for (int i = 0; i < kBurst; ++i) {
    expected += atb::terminal::format_injection("alice", event_id(i), body(i), "#general", true, true,
                                                std::nullopt, world.workspace_id, std::nullopt);
    expected += "\r";
  }
  EXPECT_EQ(world.typed(), expected);
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

// `cat` on a raw terminal without the terminal's own echo: the program
// echoes what it reads, a read at a time, as a full-screen agent does.
TEST(WrapBurst, ALongBurstIntoARawCatIsVerifiedByWhatCatWritesBack) {
  WrapWorld world;
  WrapTerminal wrap(world.options({"sh", "-c", "stty raw -echo && echo raw-cat-ready && exec cat"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  ASSERT_TRUE(wrap.wait_screen("raw-cat-ready"));
  push_burst(world);
  EXPECT_TRUE(wait_verified(wrap, kBurst, 300s)) << log_tail(wrap);
  auto err = wrap.err_text();
  EXPECT_EQ(err.find(kGivenUp), std::string::npos);
  EXPECT_EQ(verified_once_each(err), expected_ids());
  EXPECT_TRUE(wrap.wait_screen(body(kBurst - 1)));
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

}  // namespace
}  // namespace atb_test
