/*
 * Checks the rules for pressing Enter again on terminal input that was left unsent, with the
 * helpers for output, idleness, delivery and workspace entries. The nudge tests set up an
 * AutoEnterState, tick through simulated time and look at the recorded presses. Time is passed in
 * as an argument, so minutes of waiting are tested without sleeping.
 */
#include "broker/terminal/auto_enter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

using namespace atb::terminal;
using namespace std::chrono_literals;

namespace {

struct Watchdog {
  Instant t0 = Clock::now();
  AutoEnterState state{t0};
  std::vector<double> presses;  // seconds after t0

  // Ticks every 2 s from `from` to `to` seconds.
  void run(int from, int to) {
    // Both ends are included, and a press can only be recorded on an even second, at the first
    // tick that satisfies the rules.
    for (int s = from; s <= to; s += 2) {
      Instant now = t0 + std::chrono::seconds(s);
      nudge_unsent_input(
          state,
          [&](std::string_view bytes) {
            EXPECT_EQ(bytes, "\r");
            presses.push_back(s);
            return atb::Result<void>();
          },
          now);
    }
  }
};

}  // namespace

TEST(NudgeUnsentInput, PressesEnterWithGrowingWaitsAtMostFiveTimes) {
  Watchdog w;
  w.state.enter_pending_since = w.t0;
  w.run(0, 200);
  // Waits of 10, 15, 25, 40 and 60 s from the Enter press, presses at least 5 s apart.
  EXPECT_EQ(w.presses, (std::vector<double>{12, 18, 26, 42, 62}));
  EXPECT_EQ(w.state.nudge_count, 5u);
}

TEST(NudgeUnsentInput, DoesNothingWithoutPendingEnterOrWhileOutputFlows) {
  Watchdog idle;
  idle.run(0, 200);
  EXPECT_TRUE(idle.presses.empty());

  Watchdog busy;
  busy.state.enter_pending_since = busy.t0;
  for (int s = 0; s <= 100; s += 2) {
    // Output is moved to the tick's own time before each single tick, so the silence measured is
    // zero although Enter has been pending for up to 100 s.
    busy.state.last_output_at = busy.t0 + std::chrono::seconds(s);
    busy.run(s, s);
  }
  EXPECT_TRUE(busy.presses.empty());
}

TEST(NudgeUnsentInput, NeverPressesOverAnEditorOrTheSendHint) {
  for (std::string tail : {"file.txt\n-- INSERT --  ", "some text\n--More--"}) {
    Watchdog w;
    w.state.enter_pending_since = w.t0;
    w.state.screen_tail = tail;
    w.run(0, 100);
    EXPECT_TRUE(w.presses.empty()) << tail;
  }
  Watchdog hint;
  hint.state.enter_pending_since = hint.t0;
  hint.state.send_hint_visible = true;
  hint.run(0, 100);
  EXPECT_TRUE(hint.presses.empty());
}

TEST(ResetNudgesOnOutput, IgnoresEchoAndShortOutput) {
  struct Case {
    std::string chunk;
    uint32_t count_after;
  };
  const Case cases[] = {
      {"\r\n  Trellan message from a [e]: hello there\r\n\r\n", 3},
      {"ok thanks", 3},                   // not longer than 10 bytes
      {"\x1b[1m\x1b[0m\x1b[2Kshort", 3},  // 5 bytes once escapes are gone
      {"Trellan message from x: y\nWorking on it now", 0},
      {"\n\nreal agent output\n", 0},
  };
  for (const auto& c : cases) {
    AutoEnterState s;
    // Starting from 3 tells a count left alone from one that was reset to 0.
    s.nudge_count = 3;
    reset_nudges_on_output(s, c.chunk);
    EXPECT_EQ(s.nudge_count, c.count_after) << c.chunk;
  }
}

TEST(TrackSendHint, SetByTheHintClearedByOtherText) {
  AutoEnterState s;
  track_send_hint(s, "\x1b[7m\xE2\x86\xB5 send\x1b[27m\x1b[2m");
  EXPECT_TRUE(s.send_hint_visible);
  track_send_hint(s, "\x1b[2K\x1b[1G  \r\n");  // escapes and blanks only: unchanged
  EXPECT_TRUE(s.send_hint_visible);
  track_send_hint(s, "thinking...");
  EXPECT_FALSE(s.send_hint_visible);
  // A single reverse-video character followed by reverse off and dim also counts as the hint,
  // without the arrow text; reverse video alone, as in the next call, does not.
  track_send_hint(s, "\x1b[7mX\x1b[27m\x1b[2m");
  EXPECT_TRUE(s.send_hint_visible);
  track_send_hint(s, "\x1b[7monly reverse");
  EXPECT_FALSE(s.send_hint_visible);
  track_send_hint(s, "plain \xE2\x86\xB5 send");
  EXPECT_TRUE(s.send_hint_visible);
}

TEST(AppendBounded, KeepsTheNewestBytesOnCharacterBoundaries) {
  std::string buf(2000, 'a');
  // 2001 bytes exceed the limit of 2000, so the buffer is cut to its newest 1500. Below the limit
  // nothing is cut, as the last case shows.
  append_bounded(buf, "b", 2000, 1500);
  EXPECT_EQ(buf.size(), 1500u);
  EXPECT_EQ(buf.back(), 'b');

  // The cut would fall inside a three-byte character: it moves back to its start.
  std::string euro = "\xE2\x82\xAC";
  // 600 + 3 + 1498 is 2101 bytes, so keeping 1500 would start at offset 601, the second byte of
  // the euro sign. Moving back one byte keeps 1501.
  std::string text = std::string(600, 'x') + euro + std::string(1498, 'y');
  std::string b2;
  append_bounded(b2, text, 2000, 1500);
  EXPECT_EQ(b2.size(), 1501u);
  EXPECT_EQ(b2.substr(0, 3), euro);

  std::string small = "abc";
  append_bounded(small, "def", 2000, 1500);
  EXPECT_EQ(small, "abcdef");
}

TEST(TakeIdleOnce, FiresOncePerSilence) {
  Instant t0 = Clock::now();
  AutoEnterState s(t0);
  EXPECT_FALSE(take_idle_once(s, 30s, t0 + 29s));
  EXPECT_TRUE(take_idle_once(s, 30s, t0 + 30s));
  // The report at 30 s latches idle_reported, so the longer silence stays quiet until the flag is
  // cleared, as is done by hand below.
  EXPECT_FALSE(take_idle_once(s, 30s, t0 + 90s));
  s.last_output_at = t0 + 100s;
  s.idle_reported = false;
  EXPECT_TRUE(take_idle_once(s, 30s, t0 + 131s));
}

TEST(HoldWaitDelivery, HoldsWaitModeForTenSecondsWhileTheHintShows) {
  Instant q = Clock::now();
  // The hold covers 9.9 s and ends at exactly 10 s.
  EXPECT_TRUE(hold_wait_delivery(true, "wait", q, q + 9s + 900ms));
  EXPECT_FALSE(hold_wait_delivery(true, "wait", q, q + 10s));
  EXPECT_FALSE(hold_wait_delivery(true, "steer", q, q + 1s));
  EXPECT_FALSE(hold_wait_delivery(false, "wait", q, q + 1s));
}

TEST(NonBlank, KeepsTextUntrimmed) {
  EXPECT_EQ(non_blank(std::nullopt), std::nullopt);
  EXPECT_EQ(non_blank(std::string("  ")), std::nullopt);
  EXPECT_EQ(non_blank(std::string(" a ")), std::string(" a "));
}

TEST(SerializeWorkspaceEntry, KeysInByteOrder) {
  // The alias key is left out when there is none, rather than written as null.
  EXPECT_EQ(serialize_workspace_entry("ws1", std::string("acme"), true).dump(),
            R"({"is_default":true,"workspace_alias":"acme","workspace_id":"ws1"})");
  EXPECT_EQ(serialize_workspace_entry("ws2", std::nullopt, false).dump(),
            R"({"is_default":false,"workspace_id":"ws2"})");
}
