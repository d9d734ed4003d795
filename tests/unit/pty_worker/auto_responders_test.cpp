/*
 * Feeds terminal output to the prompt responders and checks the keystrokes they write back. The
 * responders keep their buffers, cooldowns and answered marks in an AutoEnterState, and reach time
 * and the terminal only through a ResponderIo, here a fake with a hand-moved clock. Some tests go
 * through run_prompt_responders, others call a single responder to look at its own rules. The
 * order of calls on one state matters, because earlier text and earlier answers decide what a
 * later chunk does.
 */
#include <gtest/gtest.h>

#include "broker/pty_worker/auto_responders.hpp"

namespace atb::pty_worker {
namespace {

using namespace std::chrono_literals;

// Virtual time; writes are recorded with the time they were made.
class FakeIo : public ResponderIo {
 public:
  terminal::Instant now() override { return t; }
  // Sleeping only moves t forward, so a pause made by a responder can be measured without any real
  // waiting.
  void sleep_for(std::chrono::nanoseconds d) override {
    t += std::chrono::duration_cast<terminal::Clock::duration>(d);
  }
  void write(std::string_view bytes) override { written += bytes; }
  terminal::Instant t{std::chrono::hours(1000)};
  // Bytes from successive writes run together, so each expectation shows the whole history since
  // the object was made.
  std::string written;
};

TEST(AutoResponders, ClaudeTrustPromptSplitOverChunksIsAnsweredOnce) {
  terminal::AutoEnterState st;
  FakeIo io;
  run_prompt_responders(st, "Do you \x1b[1mtrust\x1b[0m the files in this folder?\r\n", io);
  run_prompt_responders(st, "1. Yes, proceed\r\n", io);
  // "No, exit" has not arrived yet, so the question and the Yes line together are not enough for
  // an answer.
  EXPECT_EQ(io.written, "");
  auto before = io.t;
  run_prompt_responders(st, "2. No, exit\r\n", io);
  EXPECT_EQ(io.written, "\r");
  // The responder pauses 100 ms on the virtual clock in the course of answering.
  EXPECT_EQ(io.t - before, 100ms);
  // A complete prompt in one chunk gets nothing more, because this state has already answered.
  run_prompt_responders(st, "Do you trust the files in this folder? Yes / No, exit", io);
  EXPECT_EQ(io.written, "\r");
}

// Each responder judges its own buffer, even when the same chunk reaches
// buffers with different earlier output one after another.
TEST(AutoResponders, EachBufferIsJudgedOnItsOwnText) {
  const std::string last = "2. No, exit\r\n";
  struct Case {
    std::string earlier;
    // Whether the earlier text and the last chunk together make a full prompt. In the fifth row
    // "folder" stands inside a title sequence (ESC ] up to BEL), which is removed, so that word is
    // missing and no answer is due.
    bool answers;
  } cases[] = {{"", false},
               {"Do you \x1b[1mtrust\x1b[0m this folder?\r\n1. Yes\r\n", true},
               {"", false},
               {"Do you trust this \x1b[0mfolder? 1. Yes ", true},
               {"Do you trust this \x1b]0;folder\x07? 1. Yes ", false}};
  for (const auto& c : cases) {
    terminal::AutoEnterState st;
    // Seeds the buffer directly, in place of output from earlier chunks.
    st.claude_trust_screen = c.earlier;
    FakeIo io;
    answer_claude_folder_trust(st, last, io);
    EXPECT_EQ(io.written, c.answers ? "\r" : "") << c.earlier;
  }
}

// Newer trust menus start on "No, exit": the mark is moved before Enter.
// A caller that reads these menus from the screen gets no stream answer.
TEST(AutoResponders, TrustMenuStartingOnExitIsMovedFirst) {
  // The first three bytes on the menu line are the selection mark, and it stands at "No, exit".
  // Words are set apart by cursor-column sequences instead of spaces, so the matching has to cope
  // with text that has no blanks once the escapes are gone.
  const std::string menu =
      "Quick safety check: Is this a project you created or one you trust?\r\n"
      "\x1b[97m\xE2\x9D\xAF\x1b[4GNo,\x1b[8Gexit\x1b[39m\r\r\n\x1b[4GYes,\x1b[9GI\x1b[11Gtrust\x1b[17Gthis"
      "\x1b[22Gfolder\r\r\n";
  {
    terminal::AutoEnterState st;
    FakeIo io;
    run_prompt_responders(st, menu, io);
    // ESC [ B is the down arrow: it moves the mark to the Yes line before Enter confirms.
    EXPECT_EQ(io.written, "\x1b[B\r");
  }
  for (const std::string& text : {menu, std::string("Bypass Permissions mode 1. No, exit 2. Yes, I accept "
                                                    "Enter to confirm"),
                                  std::string("Modify Trust Level 1. Trust this folder"),
                                  // The bypass menu whose closing line has not come yet.
                                  std::string("WARNING: Claude Code running in Bypass Permissions mode ... By "
                                              "proceeding, you accept all responsibility ... No, exit")}) {
    terminal::AutoEnterState st;
    // With this set, the menus in all four texts are left alone, including the one still missing
    // its closing line.
    st.menus_read_from_screen = true;
    FakeIo io;
    run_prompt_responders(st, text, io);
    EXPECT_EQ(io.written, "") << text;
  }
  // A typed question stays this responder's.
  terminal::AutoEnterState st;
  st.menus_read_from_screen = true;
  FakeIo io;
  // A y/n question needs typed text and not a menu choice, so the flag does not silence it.
  run_prompt_responders(st, "--dangerously-skip-permissions: proceed? (y/n)", io);
  EXPECT_EQ(io.written, "y\n");
}

TEST(AutoResponders, TextInsideEscapesNeverTriggers) {
  terminal::AutoEnterState st;
  FakeIo io;
  // The whole prompt sits in a window title, which is dropped before matching.
  run_prompt_responders(st, "\x1b]0;trust folder yes no, exit\x07", io);
  EXPECT_EQ(io.written, "");
}

TEST(AutoResponders, BypassAnswersByKindWithCooldownAndAtMostFiveTimes) {
  const std::string yn = "--dangerously-skip-permissions: proceed? (y/n)";
  const std::string menu = "Bypass Permissions mode. 1. No, exit 2. Yes, I accept. Enter to confirm";
  {
    terminal::AutoEnterState st;
    FakeIo io;
    answer_bypass_permissions(st, menu, io);
    // The menu form needs down and Enter, while the y/n form below needs a typed y and a line
    // feed.
    EXPECT_EQ(io.written, "\x1b[B\r");
  }
  terminal::AutoEnterState st;
  FakeIo io;
  answer_bypass_permissions(st, yn, io);
  EXPECT_EQ(io.written, "y\n");
  io.t += 1s;  // within the cooldown: dropped
  answer_bypass_permissions(st, yn, io);
  EXPECT_EQ(io.written, "y\n");
  // The buffer is emptied even though no answer was sent; otherwise the old prompt could be
  // answered by unrelated output after the cooldown.
  EXPECT_TRUE(st.bypass_screen.empty());
  // Ten more prompts come 3 s apart, outside the cooldown, but only four are answered: with the
  // first one that makes the limit of five.
  for (int i = 0; i < 10; ++i) {
    io.t += 3s;
    answer_bypass_permissions(st, yn, io);
  }
  EXPECT_EQ(io.written, "y\ny\ny\ny\ny\n");
  EXPECT_EQ(st.bypass_attempts, 5u);
}

TEST(AutoResponders, GeminiActionRepeatsAfterCooldownOnly) {
  const std::string prompt = "Action Required\n1. Allow once\n2. Allow for this session";
  terminal::AutoEnterState st;
  FakeIo io;
  answer_gemini_action_required(st, prompt, io);
  EXPECT_EQ(io.written, "2\n");
  io.t += 1s;
  answer_gemini_action_required(st, prompt, io);
  EXPECT_EQ(io.written, "2\n");
  // This makes 3 s since the first answer, which is enough; 1 s was not.
  io.t += 2s;
  answer_gemini_action_required(st, prompt, io);
  EXPECT_EQ(io.written, "2\n2\n");
}

TEST(AutoResponders, GeminiUntrustedBannerRearmsTheTrustDialog) {
  terminal::AutoEnterState st;
  FakeIo io;
  run_prompt_responders(st, "Modify Trust Level: Trust this folder", io);
  EXPECT_EQ(io.written, "\r");
  // The banner makes the responder send /permissions and lets the next trust dialog be answered
  // again. Without a new banner, the dialog after that one gets nothing.
  run_prompt_responders(st, "This folder is untrusted; use /permissions", io);
  EXPECT_EQ(io.written, "\r/permissions\n");
  run_prompt_responders(st, "Modify Trust Level: Trust parent folder", io);
  EXPECT_EQ(io.written, "\r/permissions\n\r");
  run_prompt_responders(st, "Modify Trust Level: Trust this folder", io);
  EXPECT_EQ(io.written, "\r/permissions\n\r");
}

TEST(AutoResponders, McpApprovalHeaderAloneFallsBackAfterFiveSeconds) {
  terminal::AutoEnterState st;
  FakeIo io;
  // The header alone shows no option to choose, so the responder only notes the time.
  answer_mcp_server_approval(st, "MCP server approval needed", io);
  EXPECT_EQ(io.written, "");
  io.t += 4s;
  // The fallback is judged when output arrives, so a harmless chunk is needed to let it look at
  // the clock: nothing at 4 s, "a" at 5 s.
  answer_mcp_server_approval(st, ".", io);
  EXPECT_EQ(io.written, "");
  io.t += 1s;
  answer_mcp_server_approval(st, ".", io);
  EXPECT_EQ(io.written, "a");
  EXPECT_TRUE(st.mcp_approval_answered);
}

TEST(AutoResponders, McpApprovalTimerRestartsWhenTheTextsLeave) {
  terminal::AutoEnterState st;
  FakeIo io;
  answer_mcp_server_approval(st, "MCP server approval", io);
  EXPECT_TRUE(st.mcp_approval_seen_at);
  answer_mcp_server_approval(st, std::string(2600, '-'), io);  // pushes the header out of the buffer
  // With the header gone the timer is cleared, so a later header cannot inherit an old start time
  // and fall back too early.
  EXPECT_FALSE(st.mcp_approval_seen_at);
  // Header and option together are answered at once; the clock has not moved in this test.
  answer_mcp_server_approval(st, "MCP Server Approval Required [a] Approve all servers", io);
  EXPECT_EQ(io.written, "a");
}

}  // namespace
}  // namespace atb::pty_worker
