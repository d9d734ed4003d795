// Runs of plain text are written into the grid directly; whatever the stream
// and however it is cut, the screen must come out exactly as the library
// alone makes it from the same chunks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "broker/terminal/emulator.hpp"

using namespace atb::terminal;

namespace {

// What can be observed once a stream has been fed. Two outcomes of the same stream and chunks must
// agree in everything but direct_cells, which only tells whether the direct path was used.
struct Outcome {
  std::vector<std::vector<Cell>> grid;
  bool alternate = false;
  int cursor_line = 0, cursor_column = 0;
  std::vector<std::string> history;
  // The replies are joined into one string, so their bytes and order count but not how they were
  // split between calls of the sink.
  std::string replies;
  size_t direct_cells = 0;
};

// Feeds `stream` in chunks of the sizes `next_size` gives.
template <class NextSize>
Outcome feed(std::string_view stream, uint16_t rows, uint16_t cols, NextSize&& next_size,
             bool direct = true) {
  Outcome out;
  TerminalEmulator e(rows, cols, [&](std::string_view r) { out.replies += r; });
  // Set before the first chunk, so that the whole stream is handled in one mode.
  e.write_text_runs_directly(direct);
  for (size_t at = 0; at < stream.size();) {
    // next_size must return at least 1, or the loop would never advance. The last chunk is clamped
    // to what is left: sizes of 4 cut 10 bytes into 4, 4 and 2.
    size_t n = std::min(next_size(), stream.size() - at);
    e.feed(stream.substr(at, n));
    at += n;
  }
  // The state is read only after the last chunk, so a difference that a later erase or scroll
  // removes from both the screen and the history is not seen.
  for (int line = 0; line < e.screen_lines(); ++line) out.grid.push_back(e.screen_row(line));
  out.alternate = e.alternate_screen();
  out.cursor_line = e.cursor().line;
  out.cursor_column = e.cursor().column;
  for (size_t i = 0; i < e.history_size(); ++i) out.history.push_back(e.history_line(i));
  out.direct_cells = e.direct_text_cells();
  return out;
}

Outcome whole(std::string_view stream, uint16_t rows, uint16_t cols, bool direct = true) {
  // The size given is the full length, so the stream goes in as one chunk and no run is cut by a
  // chunk's end.
  return feed(
      stream, rows, cols, [&] { return stream.size(); }, direct);
}

// The expected result comes from the same emulator with direct writing turned off, so a difference
// between the two outcomes points at the direct path.
Outcome library_alone(std::string_view stream, uint16_t rows, uint16_t cols) {
  return whole(stream, rows, cols, false);
}

std::string cell_dump(const Cell& c) {
  // The number after U+ is decimal: 'A' shows as U+65.
  return "U+" + std::to_string(static_cast<uint32_t>(c.ch)) + " flags " + std::to_string(c.flags) + " fg " +
         std::to_string(c.fg.named()) + "/" + std::to_string(c.fg.index()) + " bg " +
         std::to_string(c.bg.named());
}

// The assertions here end only this function, not the test that called it. A caller that must stop
// after a mismatch has to ask HasFatalFailure, as the random test does.
void expect_same(const Outcome& got, const Outcome& want, const std::string& what) {
  ASSERT_EQ(got.grid.size(), want.grid.size()) << what;
  for (size_t r = 0; r < want.grid.size(); ++r) {
    // The sizes are checked before the cells are indexed, so a short row fails instead of being
    // read past its end.
    ASSERT_EQ(got.grid[r].size(), want.grid[r].size()) << what;
    for (size_t c = 0; c < want.grid[r].size(); ++c) {
      // The first differing cell ends the comparison, which keeps one shifted row from printing a
      // message for every cell after it.
      ASSERT_EQ(got.grid[r][c], want.grid[r][c])
          << what << ": cell " << r << "," << c << " is " << cell_dump(got.grid[r][c])
          << ", the library made " << cell_dump(want.grid[r][c]);
    }
  }
  // From here on the checks are not fatal, so one run reports all the fields that differ.
  // direct_cells is not compared, since it differs whenever text was written directly.
  EXPECT_EQ(got.alternate, want.alternate) << what;
  EXPECT_EQ(got.cursor_line, want.cursor_line) << what;
  EXPECT_EQ(got.cursor_column, want.cursor_column) << what;
  EXPECT_EQ(got.history, want.history) << what;
  EXPECT_EQ(got.replies, want.replies) << what;
}

std::string escaped(std::string_view stream) {
  std::string out;
  // Reading the bytes as unsigned keeps those from 0x80 up positive, so they are shown by number
  // and not taken for control characters.
  for (unsigned char c : stream) {
    // Controls and bytes outside ASCII are printed as decimal numbers, so ESC [ m comes out as
    // <27>[m and a failing stream can be read in a log without acting on the terminal.
    out += c < 0x20 || c >= 0x7f ? "<" + std::to_string(c) + ">" : std::string(1, static_cast<char>(c));
  }
  return out;
}

// 65 characters: short enough for one row of 80 columns, but six copies with a space after each
// make 396 characters and wrap over five rows.
const std::string kLine = "The quick brown fox jumps over the lazy dog 0123456789 abcdefghij";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  std::string stream;
  // False is as strict as true: such a stream must have no cell written directly.
  bool direct;  // whether some of it must be taken directly
};

std::vector<Case> cases() {
  // 40 characters, so two copies fill a row of 80 columns exactly, and a copy starting at column
  // 60 puts 21 on that row and wraps the other 19.
  const std::string text40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  return {
      {"lines that scroll into the history", repeat(kLine + "\r\n", 60), true},
      {"a line wrapping over several rows", repeat(kLine + " ", 6), true},
      {"a line of exactly the width, then more", std::string(80, 'x') + "yyyyyyyyyyyyyyyyyyyyyyyy", true},
      {"text up to the margin, then a line feed", "\x1b[1;60H" + text40 + "\r\n" + text40, true},
      {"autowrap off", "\x1b[?7l" + repeat(text40, 3) + "\r\nnext " + text40, true},
      {"insert mode", "0123456789\x1b[H\x1b[4h" + text40 + "\x1b[4l " + text40, true},
      {"line drawing in G0", "\x1b(0lqqqqqqqqqqqqqqqqqqqqqqqqqqk\x1b(B plain text after the box ends", true},
      {"line drawing in G1 shifted in and out",
       "\x1b)0\x0elqqqqqqqqqqqqqqqqqqqqqqk\x0f plain text after the shift in", true},
      {"the UK set", "\x1b(A### pound signs among other text ###\x1b(B ### and hashes again ###", true},
      {"only underscores under line drawing", "\x1b(0________________________________ and x\x1b(B", false},
      {"a single shift to line drawing", "\x1b*0\x1bNqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq", false},
      {"origin mode inside margins",
       "\x1b[?69h\x1b[5;30s\x1b[3;10r\x1b[?6h\x1b[H" + repeat(text40, 2) + "\x1b[?6l\x1b[?69l\x1b[r\x1b[H" +
           text40,
       true},
      {"left and right margins",
       "\x1b[?69h\x1b[1;20s\x1b[2;5H" + repeat(text40, 2) + "\x1b[?69l\r\n" + text40, true},
      {"a double-width line", "\x1b#6" + text40 + "\r\n\x1b#5" + text40, true},
      // Runs after a run and nothing but line ends reuse what its start showed.
      {"a line feed onto a double-width line",
       "\x1b[2H\x1b#6\x1b[H" + text40 + "\r\n" + kLine + "\r\n" + kLine, true},
      {"a shift between lines of text",
       "\x1b)0" + kLine + "\r\n" + kLine + "\x0e" + kLine + "\x0f\r\n" + kLine, true},
      {"a pound sign first met after lines of text under the UK set",
       "\x1b(A" + text40 + "\r\n" + text40 + "\r\n" + text40 + " # " + text40, true},
      {"a combining accent after a run", text40 + "e\xCC\x81 and " + text40 + "e\x1b[1m\xCC\x81", true},
      {"wide characters between runs", text40 + "\xE6\x97\xA5\xE6\x9C\xAC" + text40 + "\xE6\x97\xA5", true},
      {"a run over the left half of a wide character",
       "\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\r\x1b[1C" + text40, true},
      {"colours and attributes",
       "\x1b[31;1m" + text40 + "\x1b[0;4;44m" + text40 + "\x1b[38;2;1;2;3m" + text40, true},
      {"the alternate screen",
       "main " + text40 + "\x1b[?1049h" + text40 + "\x1b[2J\x1b[5;5H" + text40 + "\x1b[?1049l", true},
      {"a long window title and a device control string",
       "\x1b]0;" + text40 + text40 + "\x07" + text40 + "\x1bP" + text40 + "\x1b\\" + text40, true},
      {"many parameters", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14m" + text40, true},
      {"tabs and backspaces", "abc\tdefghijklmnopqrstuvwxyz\b\bAB" + text40 + "\t" + text40, true},
      {"saved and restored cursor",
       text40 +
           "\x1b"
           "7\x1b[10;10H" +
           text40 +
           "\x1b"
           "8" +
           text40,
       true},
      {"protected cells and a selective erase", "\x1b[1\"q" + text40 + "\x1b[0\"q" + text40 + "\x1b[?2K",
       true},
      {"a cursor report after a run", text40 + "\x1b[6n" + text40 + "\x1b[?6n", true},
      {"a reset",
       text40 +
           "\x1b"
           "c" +
           text40 + "\x1b[!p" + text40,
       true},
      {"cancelled sequences", "\x1b[12\x18" + text40 + "\x1b]0;title\x1a" + text40, true},
      {"a delete and controls at every place in a word of text",
       text40.substr(0, 17) + "\x7f" + text40 + "\x01" + text40.substr(0, 22) + "\x7f\x7f" + text40 + "\x1f" +
           text40.substr(0, 19) + "\x1b[m" + text40,
       true},
      {"invalid UTF-8", "\xFF\xC3\r" + text40 + "\xE2\x82\n" + text40 + "\xED\xA0\x80" + text40, true},
  };
}

}  // namespace

TEST(EmulatorTextRuns, EveryCaseMakesTheLibrarysOwnScreen) {
  for (const auto& c : cases()) {
    const Outcome want = library_alone(c.stream, 24, 80);
    // If the reference had used the direct path too, the comparison would test that path against
    // itself and prove nothing.
    ASSERT_EQ(want.direct_cells, 0u) << c.name;
    const Outcome got = whole(c.stream, 24, 80);
    // A mismatch does not end the loop; the remaining cases still run and report under their own
    // names.
    expect_same(got, want, c.name);
    if (c.direct) {
      // Without this check a case would also pass if the direct path were never taken, as both
      // outcomes would then come from the library.
      EXPECT_GT(got.direct_cells, 0u) << c.name << ": no run was written directly";
    } else {
      EXPECT_EQ(got.direct_cells, 0u) << c.name;
    }
  }
}

// Whichever character set the program switches to, and into whichever of
// G0-G3, printable text comes out as the library maps it.
TEST(EmulatorTextRuns, EveryCharacterSetMapsTextAsTheLibraryDoes) {
  std::string all_printable;
  // The loop collects the 95 characters from space to ~, leaving out delete at 0x7f.
  for (char c = 0x20; c < 0x7f; ++c) all_printable += c;
  // Each designator loads a set into one of G0 to G3, and the shift beside it brings that one into
  // use; without the shift, text would still be drawn from another set. '(' goes with shift in,
  // ')' and '-' with shift out, '*' and '.' with ESC n, '+' and '/' with ESC o.
  const std::pair<char, const char*> designators[] = {{'(', "\x0f"},  {')', "\x0e"}, {'*', "\x1bn"},
                                                      {'+', "\x1bo"}, {'-', "\x0e"}, {'.', "\x1bn"},
                                                      {'/', "\x1bo"}};
  for (auto [designator, shift] : designators) {
    // 79 final bytes with 7 designators make 553 streams, including finals that may name no set,
    // where text must still match.
    for (char final = 0x30; final < 0x7f; ++final) {
      // The second line is the same text rotated by ten, so it starts at '*' and every character
      // meets another column and other neighbours than in the first. At 95 characters each,
      // neither line wraps on 200 columns.
      std::string stream = std::string("\x1b") + designator + final + shift + all_printable + "\r\n" +
                           all_printable.substr(10) + all_printable.substr(0, 10);
      const std::string what = std::string("ESC ") + designator + " " + final;
      expect_same(whole(stream, 24, 200), library_alone(stream, 24, 200), what);
    }
  }
}

// Pieces of everything above, strung together at random and cut into chunks
// at random, on a narrow screen that makes runs wrap (ATB_TEXT_RUN_SEEDS
// runs more or fewer streams).
TEST(EmulatorTextRuns, RandomStreamsInRandomChunksMakeTheLibrarysOwnScreen) {
  // Some pieces are unfinished, such as a lone ESC or ESC [, so whatever follows them is read as
  // part of a sequence. Literals like "\x1b" "7" are split because a hex escape would otherwise
  // take the following hex digit as its own.
  const std::vector<std::string> pieces = {kLine,
                                           "\r\n",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "\b",
                                           "\x1b[4h",
                                           "\x1b[4l",
                                           "\x1b(0",
                                           "\x1b(B",
                                           "\x1b)0",
                                           "\x0e",
                                           "\x0f",
                                           "\x1b(A",
                                           "#",
                                           "____",
                                           "\x1b[?6h",
                                           "\x1b[?6l",
                                           "\x1b[?69h",
                                           "\x1b[?69l",
                                           "\x1b[3;8s",
                                           "\x1b[2;6r",
                                           "\x1b[r",
                                           "\x1b[H",
                                           "\x1b[5;70H",
                                           "\x1b[31m",
                                           "\x1b[0m",
                                           "\x1b[?7l",
                                           "\x1b[?7h",
                                           "\x1b#6",
                                           "\xCC\x81",
                                           "\xE6\x97\xA5",
                                           "\x1b[?1049h",
                                           "\x1b[?1049l",
                                           "\x1b]2;a title of some length here\x07",
                                           "\x1b[2J",
                                           "\x1b[K",
                                           "\x1b[3@",
                                           "\x1b[2P",
                                           "\x1b[L",
                                           "\x1b[M",
                                           "\x1b"
                                           "7",
                                           "\x1b"
                                           "8",
                                           "\x1b[",
                                           "\x1b",
                                           "0123456789abcdefghijklmnopqrstuvwxyz",
                                           "\x1b[6n",
                                           "\x1bN",
                                           "\x1b*0",
                                           "\x1b[1\"q",
                                           "\x1b[0\"q",
                                           "\x1b[?1K",
                                           "ab_cd#ef_gh#ij_kl#mn_op",
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                           "\x1b[s",
                                           "\x1b[u",
                                           "\x1b[1;4r",
                                           "\x1b"
                                           "c",
                                           "\x1b[!p",
                                           "\x1bP$qr\x1b\\",
                                           "\x1b[?6$p",
                                           "\x1b[?6;69h",
                                           "\x1b[20G",
                                           "\x1b[3;3H\x1b[?6h",
                                           "\x1b[b",
                                           "\x1b[5b"};
  // An unset variable gives 2000 streams, and 0 runs none. Text that is not a number makes stoul
  // throw, which fails the test.
  const unsigned seeds =
      std::getenv("ATB_TEXT_RUN_SEEDS") ? std::stoul(std::getenv("ATB_TEXT_RUN_SEEDS")) : 2000;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    // The seed alone fixes the stream, the screen size and the cuts, so a failing seed can be run
    // again. The standard fixes mt19937's numbers, and plain remainders are used because the
    // results of the library's distributions differ between implementations.
    std::mt19937 rng(seed);
    std::string stream;
    const int count = 20 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      // Of 20 kinds, 4 give printable text, 1 gives a single byte and 15 give one of the pieces.
      const unsigned kind = rng() % 20;
      if (kind < 4) {
        // Printable text of any length, with every character the sets can map.
        for (unsigned n = 1 + rng() % 100; n > 0; --n) stream += static_cast<char>(0x20 + rng() % 95);
      } else if (kind == 4) {
        // Any value from 0 to 255, so streams also hold stray controls and broken UTF-8.
        stream += static_cast<char>(rng() % 256);
      } else {
        stream += pieces[rng() % pieces.size()];
      }
    }
    // 20 to 89 columns and 3 to 12 rows, so kLine with its 65 characters wraps on many of the
    // screens, and a few line feeds are enough to scroll.
    const uint16_t cols = static_cast<uint16_t>(20 + rng() % 70);
    const uint16_t rows = static_cast<uint16_t>(3 + rng() % 10);
    // Each call of cuts() returns a new generator with the same seed, so both feeds cut the stream
    // at the same places. One generator shared by both would go on with its sequence and give the
    // second feed other chunks.
    auto cuts = [seed] {
      // Sizes run from 1 to 200; zero would leave feed() looping for ever. The lambda is mutable
      // because drawing a number changes its own copy of the generator.
      return [cut = std::mt19937(seed * 7919u)]() mutable { return size_t{1} + cut() % 200; };
    };
    const Outcome got = feed(stream, rows, cols, cuts());
    // The same stream, size and cuts once more, with the direct path off, as the expected outcome.
    expect_same(got, feed(stream, rows, cols, cuts(), false), "seed " + std::to_string(seed));
    // Only the size and cell checks in expect_same are fatal, so a mismatch in just the cursor,
    // history or replies is reported but does not print the stream or stop the loop.
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << rows << " rows, " << cols << " columns, cut by seed " << seed << ":\n"
                    << escaped(stream);
      // Stopping at the first such seed keeps the report to one stream.
      return;
    }
  }
}
