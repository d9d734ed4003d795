// Recorded screens of the agent programs: a two-line message pasted into each
// one's input box, then Enter. The echo is read from the rendered screen.
#include "broker/terminal/screen_echo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "broker/terminal/emulator.hpp"

namespace atb::terminal {
namespace {

std::filesystem::path data_dir() { return std::filesystem::path(ATB_TESTDATA_DIR) / "screens"; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Recording {
  std::string bytes;
  size_t before = 0, typed = 0;
};

Recording load(const std::string& name) {
  Recording r;
  r.bytes = read_file(data_dir() / (name + "-paste.bin"));
  std::istringstream marks(read_file(data_dir() / (name + "-paste.txt")));
  std::map<std::string, size_t> at;
  for (std::string line; std::getline(marks, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    std::string key;
    size_t value = 0;
    l >> key >> value;
    at[key] = value;
  }
  r.before = at.at("before");
  r.typed = at.at("typed");
  return r;
}

class RecordedScreen : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordedScreen, EchoSeenOnlyAfterTypingAndInputEmptyAfterEnter) {
  const Recording rec = load(GetParam());
  ASSERT_GT(rec.typed, rec.before);
  ASSERT_GT(rec.bytes.size(), rec.typed);
  const std::string typed = read_file(data_dir() / "typed-short.txt");
  const std::string key = squeeze_for_echo(typed);

  TerminalEmulator e(30, 100, nullptr);
  e.feed(std::string_view(rec.bytes).substr(0, rec.before));
  const auto before_view = view_screen_for_echo(e);
  const auto before = mark_screen_echo(before_view, key, typed);
  EXPECT_FALSE(screen_echo_seen(before, before, key.size()));
  EXPECT_FALSE(text_in_input(before, key.size()));
  EXPECT_TRUE(input_row_empty(before_view)) << e.screen_text();

  // The box redrawn with the text: wrapped, indented, drawn with cursor moves.
  e.feed(std::string_view(rec.bytes).substr(rec.before, rec.typed - rec.before));
  const auto typed_view = view_screen_for_echo(e);
  const auto shown = mark_screen_echo(typed_view, key, typed);
  EXPECT_TRUE(screen_echo_seen(before, shown, key.size())) << e.screen_text();
  EXPECT_TRUE(text_in_input(shown, key.size())) << e.screen_text();
  EXPECT_FALSE(input_row_empty(typed_view));

  // Enter: the text went up into the conversation, the input is empty again.
  e.feed(std::string_view(rec.bytes).substr(rec.typed));
  const auto sent_view = view_screen_for_echo(e);
  const auto sent = mark_screen_echo(sent_view, key, typed);
  EXPECT_FALSE(text_in_input(sent, key.size())) << e.screen_text();
  EXPECT_TRUE(input_row_empty(sent_view)) << e.screen_text();
  // The message stays on the screen: a later look does not see it as new.
  EXPECT_FALSE(screen_echo_seen(sent, sent, key.size()));
}

INSTANTIATE_TEST_SUITE_P(AgentPrograms, RecordedScreen, ::testing::Values("claude-code", "codex", "gemini-cli"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

// A single screen built by hand: one emulator, one view.
ScreenEchoView view_of(std::string_view bytes, uint16_t rows = 6, uint16_t cols = 40) {
  TerminalEmulator e(rows, cols, nullptr);
  e.feed(bytes);
  return view_screen_for_echo(e);
}

TEST(ScreenEcho, WrappedRowsAndCursorMovesJoinAcrossWhiteSpaceChanges) {
  // Words placed with cursor moves, the line wrapped at the box's width with
  // a two-column indent, a no-break space after the prompt glyph.
  const std::string typed = "Trellan message from alice [e1]: check the build now please";
  const std::string key = squeeze_for_echo(typed);
  auto view = view_of(
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\r\n"
      "\xE2\x9D\xAF\xC2\xA0Trellan\x1b[11Gmessage\x1b[19Gfrom alice [e1]:\r\n"
      "  check\x1b[9Gthe build now\r\n"
      "  please");
  EXPECT_TRUE(text_in_input(mark_screen_echo(view, key, typed), key.size()));
  EXPECT_TRUE(screen_echo_seen({}, mark_screen_echo(view, key, typed), key.size()));
}

TEST(ScreenEcho, PastePlaceholdersCountAsTheEchoWhenTheirNumberFits) {
  const std::string typed = "line one\nline two\nline three";  // 2 breaks, 3 lines, 28 characters
  const std::string key = squeeze_for_echo(typed);
  struct Case {
    const char* screen;
    bool fits;
  };
  const Case cases[] = {
      {"\xE2\x9D\xAF [Pasted text #1 +2 lines]", true},
      {"\xE2\x80\xBA [Pasted Content 28 chars]", true},
      {" > [Pasted Text: 3 lines]", true},
      {" > [Pasted Text: 7 lines]", false},
      {"\xE2\x80\xBA [Pasted Content 1256 chars]", false},
  };
  for (const auto& c : cases) {
    auto marks = mark_screen_echo(view_of(c.screen), key, typed);
    EXPECT_EQ(marks.placeholder_at_cursor, c.fits) << c.screen;
    EXPECT_EQ(screen_echo_seen({}, marks, key.size()), c.fits) << c.screen;
  }
}

// droid shows a long paste as a preview of its start and its lines, inside
// its box, wherever its cursor is.
TEST(ScreenEcho, PastePreviewsCountAsTheEchoWhenStartAndLinesFit) {
  const std::string typed = "<system-reminder> Agent Trellan MCP tools are available\nsecond\nthird";
  const std::string key = squeeze_for_echo(typed);
  struct Case {
    const char* screen;
    size_t previews;
  };
  const Case cases[] = {
      {"\xE2\x94\x82 > [<system-reminder> Agent Trellan MCP tools are avai... 3 lines] \xE2\x94\x82\r\n? for help",
       1},
      {"\xE2\x94\x82 > [<system-reminder> Agent Trellan\xE2\x80\xA6 9 lines]", 1},  // rows at its width
      {"\xE2\x94\x82 > [<system-reminder> Agent Trellan MCP tools are avai... 2 lines]", 0},
      {"\xE2\x94\x82 > [<system-reminder> Agent Trellan MCP tools are avai... 999 lines]", 0},
      {"\xE2\x94\x82 > [<system-reminder> Agent Other... 3 lines]", 0},
      {"\xE2\x94\x82 > [<system-rem... 3 lines]", 0},  // too short a start to tell
  };
  for (const auto& c : cases) {
    auto marks = mark_screen_echo(view_of(c.screen, 6, 100), key, typed);
    EXPECT_EQ(marks.preview_count, c.previews) << c.screen;
    EXPECT_EQ(screen_echo_seen({}, marks, key.size()), c.previews > 0) << c.screen;
    // One shown before typing is not the echo.
    EXPECT_FALSE(screen_echo_seen(marks, marks, key.size())) << c.screen;
  }
}

TEST(ScreenEcho, TextOnTheScreenBeforeTypingIsNotItsEcho) {
  const std::string typed = "Trellan message from bob [e2]: same words";
  const std::string key = squeeze_for_echo(typed);
  // The same text already in the conversation, the input below it empty.
  auto before = mark_screen_echo(view_of("> Trellan message from bob [e2]: same words\r\n\r\n> "), key, typed);
  EXPECT_EQ(before.whole_count, 1u);
  EXPECT_FALSE(text_in_input(before, key.size()));
  EXPECT_FALSE(screen_echo_seen(before, before, key.size()));
  // Typed into the input: now it ends at the cursor.
  auto now = mark_screen_echo(
      view_of("> Trellan message from bob [e2]: same words\r\n\r\n> Trellan message from bob [e2]: same words"),
      key, typed);
  EXPECT_TRUE(screen_echo_seen(before, now, key.size()));
}

TEST(ScreenEcho, InputRowEmptyIgnoresPromptGlyphsAndPlaceholderRightOfTheCursor) {
  EXPECT_TRUE(input_row_empty(view_of("\xE2\x80\xBA \x1b[2mAsk Codex to do anything\x1b[0m\x1b[3G")));
  EXPECT_TRUE(input_row_empty(view_of("\xE2\x9D\xAF\xC2\xA0")));
  EXPECT_FALSE(input_row_empty(view_of("\xE2\x9D\xAF half typed")));
}


// The paste mode follows the last switch in the whole stream, however the
// stream is cut into chunks (a switch split between two chunks included).
TEST(BracketedPaste, FollowsTheLastSwitchWhereverTheChunksAreCut) {
  const std::string on = "\x1b[?2004h", off = "\x1b[?2004l";
  struct Case {
    std::string stream;
    bool want;
  };
  const std::vector<Case> cases = {
      {"plain text", false},
      {"a" + on + "b", true},
      {on + "x" + off, false},
      {off + on, true},
      {on + off + "tail \x1b[?2004", false},
      {"\x1b[?2004x" + on + "\x1b[?200", true},
      {on + "\x1b\x1b[?2004l", false},
      {std::string(40, '\x1b') + on, true},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      for (size_t second = cut; second <= c.stream.size(); ++second) {
        bool mode = false;
        std::string tail;
        track_bracketed_paste(mode, tail, std::string_view(c.stream).substr(0, cut));
        track_bracketed_paste(mode, tail, std::string_view(c.stream).substr(cut, second - cut));
        track_bracketed_paste(mode, tail, std::string_view(c.stream).substr(second));
        EXPECT_EQ(mode, c.want) << "stream " << testing::PrintToString(c.stream) << " cut at " << cut << ", "
                                << second;
      }
    }
  }
  // A mode already on stays on through text without a switch.
  bool mode = true;
  std::string tail;
  track_bracketed_paste(mode, tail, "no switch here");
  EXPECT_TRUE(mode);
}

}  // namespace
}  // namespace atb::terminal
