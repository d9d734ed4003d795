// The agent programs' start-up screens, captured from the real programs and
// rendered by the emulator: which dialog shows, who answers it, which option
// the program marks, and whether the program is ready.
#include "broker/terminal/start_dialogs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "broker/terminal/emulator.hpp"

using namespace atb::terminal;

namespace {

// A capture fed through the emulator at the size it was taken at.
ScreenView render(const std::string& name) {
  std::ifstream in(std::string(ATB_TESTDATA_DIR) + "/agent_screens/" + name + ".raw", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream bytes;
  bytes << in.rdbuf();
  TerminalEmulator e(32, 100, [](std::string_view) {});
  e.feed(bytes.str());
  CursorPos c = e.cursor();
  return ScreenView{e.screen_text(),
                    std::make_pair(static_cast<uint16_t>(c.line + 1), static_cast<uint16_t>(c.column + 1))};
}

bool ready(std::string_view cli, const ScreenView& view, bool boot_expected = false) {
  return detect_shell_prompt_on(cli, "", view.text.size(), boot_expected, false, "", view);
}

struct Case {
  std::string capture;
  std::string cli;
  std::string kind;  // empty: no dialog
  DialogAnswer answer = DialogAnswer::UserChoice;
  std::string title;
  std::string key;  // Accept dialogs: the key toward the accepting option
};

const Case kCases[] = {
    {"claude-2.1.348-main", "claude", "", {}, "", ""},
    {"claude-2.1.348-trust", "/usr/local/bin/claude", "claude_folder_trust", DialogAnswer::Accept,
     "Quick safety check: Is this a project you created or one you trust? (Like your own code, a",
     std::string(kKeyDown)},
    {"claude-2.1.348-trust-down", "claude", "claude_folder_trust", DialogAnswer::Accept,
     "Quick safety check: Is this a project you created or one you trust? (Like your own code, a",
     std::string(kKeyEnter)},
    {"claude-2.1.348-bypass", "claude", "claude_bypass_warning", DialogAnswer::Accept,
     "WARNING: Claude Code running in Bypass Permissions mode", std::string(kKeyDown)},
    {"claude-2.1.348-api-key", "claude", "claude_api_key", DialogAnswer::UserChoice,
     "Detected a custom API key in your environment", ""},
    {"codex-0.177.3-main", "codex", "", {}, "", ""},
    {"codex-0.177.3-trust", "codex", "codex_folder_trust", DialogAnswer::Accept, "Folder access",
     std::string(kKeyEnter)},
    {"codex-0.177.3-sign-in", "codex", "codex_sign_in", DialogAnswer::UserChoice,
     "Welcome to Codex, OpenAI's command-line coding agent", ""},
    {"gemini-0.61.0-main", "gemini", "", {}, "", ""},
    {"gemini-0.61.0-trust", "gemini", "gemini_folder_trust", DialogAnswer::Accept,
     "Do you trust the files in this folder?", std::string(kKeyEnter)},
    {"gemini-0.61.0-auth", "gemini", "gemini_auth", DialogAnswer::UserChoice, "? Get started", ""},
    {"opencode-1.19.5-main", "opencode", "", {}, "", ""},
    {"droid-0.225.2-main", "droid", "", {}, "", ""},
    {"droid-0.225.2-trust", "droid", "droid_folder_trust", DialogAnswer::Accept, "Trust this folder?",
     std::string(kKeyEnter)},
    {"droid-0.225.2-login", "droid", "droid_login", DialogAnswer::UserChoice,
     "Please login with your Factory account to continue.", ""},
};

}  // namespace

TEST(StartDialogs, CapturedScreensOfTheRealPrograms) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.capture);
    ScreenView view = render(c.capture);
    auto dialog = find_start_dialog(c.cli, view);
    if (c.kind.empty()) {
      EXPECT_FALSE(dialog) << dialog->kind << "\n" << view.text;
      // The input shows: ready, without a welcome banner or an MCP boot line.
      EXPECT_TRUE(ready(c.cli, view)) << view.text;
      continue;
    }
    ASSERT_TRUE(dialog) << view.text;
    EXPECT_EQ(dialog->kind, c.kind);
    EXPECT_EQ(dialog->answer, c.answer);
    EXPECT_EQ(dialog->title, c.title);
    // Never ready while the dialog shows, whatever prompt signs its menu has.
    EXPECT_FALSE(ready(c.cli, view));
    EXPECT_FALSE(ready(c.cli, view, true));
    auto menu = read_menu(*dialog, view);
    if (c.key.empty()) {
      EXPECT_FALSE(menu);  // nothing for the broker to choose
      continue;
    }
    ASSERT_TRUE(menu);
    EXPECT_EQ(next_menu_key(*menu), c.key);
  }
}

// A program's dialogs are looked for in that program only: Gemini CLI's trust
// question is Claude Code's older one too.
TEST(StartDialogs, DialogsBelongToTheirProgram) {
  ScreenView trust = render("claude-2.1.348-trust");
  EXPECT_FALSE(find_start_dialog("codex", trust));
  EXPECT_FALSE(find_start_dialog("gemini", trust));
  ScreenView older{"Do you trust the files in this folder?\n\n\xE2\x9D\xAF 1. Yes, proceed\n  2. No, exit\n",
                   std::make_pair(uint16_t{3}, uint16_t{1})};
  auto claude = find_start_dialog("claude", older);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->kind, "claude_folder_trust");
  auto menu = read_menu(*claude, older);
  ASSERT_TRUE(menu);
  EXPECT_EQ(next_menu_key(*menu), kKeyEnter);  // it starts on "Yes, proceed"
  auto gemini = find_start_dialog("gemini", older);
  EXPECT_FALSE(gemini);  // no "Trust folder" option
  // Its spinner's turning frame is not part of the dialog's line.
  ScreenView waiting{"\xE2\xA0\x8B Waiting for authentication... (Press Esc or Ctrl+C to cancel)\n",
                     std::nullopt};
  auto auth = find_start_dialog("gemini", waiting);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->answer, DialogAnswer::UserChoice);
  EXPECT_EQ(auth->title, "Waiting for authentication... (Press Esc or Ctrl+C to cancel)");
}

// A phrase the program wrapped at a narrow terminal's width is still found;
// a menu drawn without a mark starts on its first option.
TEST(StartDialogs, WrappedPhrasesAndUnmarkedMenus) {
  ScreenView narrow{"Quick safety check: Is this a project you\ncreated or one you trust?\n\n"
                    "  \xE2\x9D\xAF No, exit\n    Yes, I trust this\n    folder\n",
                    std::nullopt};
  auto dialog = find_start_dialog("claude", narrow);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "Quick safety check: Is this a project you");
  auto wrapped = read_menu(*dialog, narrow);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->accept, 4u);
  EXPECT_EQ(next_menu_key(*wrapped), kKeyDown);
  // Neither a mark nor numbers: not understood, so nothing is pressed.
  ScreenView blind{"Quick safety check: Is this a project you created or one you trust?\n  No, exit\n"
                   "  Yes, I trust this folder\n",
                   std::nullopt};
  auto unread = find_start_dialog("claude", blind);
  ASSERT_TRUE(unread);
  EXPECT_FALSE(read_menu(*unread, blind));
  ScreenView unmarked{"WARNING: Claude Code running in Bypass Permissions mode\n1. No, exit\n2. Yes, I accept\n",
                      std::nullopt};
  auto bypass = find_start_dialog("claude", unmarked);
  ASSERT_TRUE(bypass);
  auto menu = read_menu(*bypass, unmarked);
  ASSERT_TRUE(menu);
  EXPECT_EQ(next_menu_key(*menu), kKeyDown);
}

// Codex with the MCP boot line expected: its input row makes it ready, unless
// the screen still shows a server booting (versions that print the line).
TEST(StartDialogs, CodexInputRowWithoutTheBootLine) {
  ScreenView view = render("codex-0.177.3-main");
  EXPECT_TRUE(ready("codex", view, true));
  ScreenView booting = view;
  booting.text = "Booting MCP server: agent-trellan\n" + booting.text;
  booting.cursor->first += 1;
  EXPECT_FALSE(ready("codex", booting, true));
  // The boot line seen, the older rule decides, as before.
  EXPECT_TRUE(detect_shell_prompt_on("codex", "", 0, true, true, "\xE2\x80\xBA Ask Codex\n", view));
}

// What opencode and droid show before their input (a blank screen, droid's
// logo drawn over and over) is neither a dialog nor their input, however
// many bytes it took.
TEST(StartDialogs, SplashesBeforeTheInputAreNotReady) {
  for (const char* capture : {"opencode-1.19.5-start", "droid-0.225.2-splash", "droid-0.225.2-logo"}) {
    SCOPED_TRACE(capture);
    ScreenView view = render(capture);
    const std::string cli = std::string(capture).substr(0, std::string(capture).find('-'));
    EXPECT_FALSE(find_start_dialog(cli, view));
    EXPECT_FALSE(detect_shell_prompt_on(cli, std::string(4000, 'x'), 100000, false, false, "", view)) << view.text;
  }
}

// droid's check of its sign-in, failed (it cannot reach its service): only a
// person decides to try again.
TEST(StartDialogs, DroidFailedSignInCheckIsTheUsersChoice) {
  ScreenView view{"\xE2\x95\xAD\xE2\x94\x80\n\xE2\x94\x82 Welcome to Factory CLI \xE2\x94\x82\n"
                  "\xE2\x95\xB0\xE2\x94\x80\nAuthentication failed: Unable to connect. Is the computer able to "
                  "access the url?\n> Press Enter to try again\n",
                  std::make_pair(uint16_t{5}, uint16_t{1})};
  auto dialog = find_start_dialog("droid", view);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->kind, "droid_auth_failed");
  EXPECT_EQ(dialog->answer, DialogAnswer::UserChoice);
  EXPECT_FALSE(detect_shell_prompt_on("droid", "", 9999, false, false, "", view));
  EXPECT_FALSE(find_start_dialog("claude", view));
}
