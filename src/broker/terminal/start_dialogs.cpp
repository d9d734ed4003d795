/*
 * Recognises a known dialog in the text of a screen and works out the key that brings its menu
 * nearer to acceptance. find_start_dialog picks the first table entry whose program and anchors
 * match, read_menu finds the rows of the accepting option and of the mark, and next_menu_key
 * compares the two. Anchors and options are looked for in rows stripped by row_content, so a box
 * drawn around a dialog does not get in the way. Anchors are compared without regard to case, but
 * read_menu looks for the option as the table spells it.
 */
#include "broker/terminal/start_dialogs.hpp"

#include <array>
#include <vector>

#include "broker/terminal/text_tail.hpp"
#include "broker/terminal/worker_util.hpp"
#include "common/unicode.hpp"

namespace atb::terminal {

namespace {

struct KnownDialog {
  std::string_view program;  // a part of the program's name; empty: any program
  std::string_view kind;
  DialogAnswer answer;
  std::array<std::string_view, 2> anchors;  // all shown; an empty one is no condition
  std::string_view title;                   // the row holding it is the dialog's first line
  std::string_view accept;                  // Accept dialogs: the accepting option
};

constexpr DialogAnswer kAccept = DialogAnswer::Accept;
constexpr DialogAnswer kUser = DialogAnswer::UserChoice;

// Newer screens first where two share words. Texts are matched on the screen
// with its rows joined and its runs of blanks made one, so a phrase the
// program wrapped at the terminal's width is still found.
constexpr KnownDialog kDialogs[] = {
    {"claude", "claude_bypass_warning", kAccept, {"Bypass Permissions mode", "Yes, I accept"},
     "Bypass Permissions mode", "Yes, I accept"},
    {"claude", "claude_folder_trust", kAccept, {"a project you created or one you trust", "Yes, I trust this folder"},
     "Quick safety check", "Yes, I trust this folder"},
    {"claude", "claude_folder_trust", kAccept, {"Do you trust the files in this folder?", "Yes, proceed"},
     "Do you trust the files in this folder?", "Yes, proceed"},
    {"claude", "claude_api_key", kUser, {"Detected a custom API key", "use this API key?"},
     "Detected a custom API key", {}},
    {"claude", "claude_login", kUser, {"Select login method", {}}, "Select login method", {}},
    {"codex", "codex_folder_trust", kAccept, {"Trust this folder?", "Trust and continue"}, "Folder access",
     "Trust and continue"},
    {"codex", "codex_sign_in", kUser, {"Sign in with ChatGPT", {}}, "Welcome to Codex", {}},
    {"gemini", "gemini_folder_trust", kAccept, {"Do you trust the files in this folder?", "Trust folder"},
     "Do you trust the files in this folder?", "Trust folder"},
    {"gemini", "gemini_folder_trust", kAccept, {"Modify Trust Level", "Trust this folder"}, "Modify Trust Level",
     "Trust this folder"},
    {"gemini", "gemini_auth", kUser, {"How would you like to authenticate", {}}, "Get started", {}},
    {"gemini", "gemini_auth", kUser, {"Waiting for auth", {}}, "Waiting for auth", {}},
    {"droid", "droid_folder_trust", kAccept, {"Trust this folder?", "Exit without trusting"}, "Trust this folder?",
     "1. Trust this folder"},
    {"droid", "droid_login", kUser, {"Please login with your Factory account", {}},
     "Please login with your Factory account", {}},
    {"droid", "droid_auth_failed", kUser, {"Authentication failed", "Press Enter to try again"},
     "Authentication failed", {}},
};

constexpr std::string_view kBorders[] = {"\u2502", "\u2503", "\u2551", "|"};
constexpr std::string_view kMarks[] = {"\u276F", "\u25CF", "\u203A", ">", "\u27A4", "\u25B6"};
constexpr size_t kMenuReach = 8;  // rows between an option and the mark at most

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A row without the box drawn around it and without outer blanks.
std::string_view row_content(std::string_view row) {
  row = unicode::trim(row);
  // Each cut can uncover another border, so the passes go on until one removes nothing: a row "| |
  // Trust | |" ends as "Trust".
  for (bool cut = true; cut;) {
    cut = false;
    for (auto b : kBorders) {
      if (starts_with(row, b)) {
        row = unicode::trim(row.substr(b.size()));
        cut = true;
      }
      if (row.size() >= b.size() && row.substr(row.size() - b.size()) == b) {
        row = unicode::trim(row.substr(0, row.size() - b.size()));
        cut = true;
      }
    }
  }
  return row;
}

std::string flattened(const std::vector<std::string_view>& rows) {
  std::string out;
  for (auto row : rows) {
    for (char c : row_content(row)) {
      bool blank = c == ' ' || c == '\t';
      if (blank && (out.empty() || out.back() == ' ')) continue;
      out.push_back(blank ? ' ' : c);
    }
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
  }
  return out;
}

bool contains_folded(std::string_view text, std::string_view needle) {
  return contains(unicode::to_lower(text), unicode::to_lower(needle));
}

// The name must be lower-cased already. A part is enough, so "claude-code" counts as claude.
bool program_is(std::string_view lowered_cli, std::string_view program) {
  return program.empty() || contains(lowered_cli, program);
}

std::string_view mark_of(std::string_view content) {
  for (auto m : kMarks)
    if (starts_with(content, m)) return m;
  return {};
}

// A spinner's frame (a Braille pattern) before a line changes as it turns.
std::string_view without_spinner(std::string_view line) {
  // Braille patterns, U+2800 to U+28FF, are three bytes in UTF-8: 0xE2, then 0xA0 to 0xA3, then a
  // continuation byte. The mask drops the two low bits that differ in the second.
  if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xE2 &&
      (static_cast<unsigned char>(line[1]) & 0xFC) == 0xA0)
    return unicode::trim(line.substr(3));
  return line;
}

}  // namespace

std::optional<StartDialog> find_start_dialog(std::string_view cli, const ScreenView& view) {
  std::string name = unicode::to_lower(normalize_cli_name(cli));
  auto rows = split_text_lines(view.text);
  std::string flat;
  for (const auto& known : kDialogs) {
    if (!program_is(name, known.program)) continue;
    if (flat.empty()) flat = unicode::to_lower(flattened(rows));
    bool shown = true;
    for (auto anchor : known.anchors) shown = shown && (anchor.empty() || contains(flat, unicode::to_lower(anchor)));
    if (!shown) continue;
    // The kind and the option are views into the static table and outlive the call; the title is
    // an owned copy because the rows are views into the screen's text. The table's own title stays
    // if no single row holds it, as when it was wrapped.
    StartDialog dialog{known.kind, known.answer, std::string(known.title), known.accept};
    for (auto row : rows) {
      if (contains_folded(row, known.title)) {
        dialog.title = std::string(without_spinner(row_content(row)));
        break;
      }
    }
    return dialog;
  }
  return std::nullopt;
}

bool has_start_dialogs(std::string_view cli) {
  std::string name = unicode::to_lower(normalize_cli_name(cli));
  for (const auto& known : kDialogs)
    if (program_is(name, known.program)) return true;
  return false;
}

std::optional<MenuRows> read_menu(const StartDialog& dialog, const ScreenView& view) {
  if (dialog.accept_option.empty()) return std::nullopt;
  auto rows = split_text_lines(view.text);
  std::optional<size_t> accept;
  for (size_t i = 0; i < rows.size() && !accept; ++i) {
    if (contains(row_content(rows[i]), dialog.accept_option)) accept = i;
  }
  // Wrapped at a narrow width: the row holding the option's beginning.
  for (size_t i = 0; i < rows.size() && !accept; ++i) {
    std::string_view content = row_content(rows[i]);
    std::string_view mark = mark_of(content);
    content = unicode::trim(content.substr(mark.size()));
    size_t digits = content.find_first_not_of("0123456789");
    if (digits != std::string_view::npos && digits > 0 && content.substr(digits, 1) == ".")
      content = unicode::trim(content.substr(digits + 1));
    // An empty text is a prefix of anything and a short word may begin many lines, so at least 4
    // bytes are asked for.
    if (content.size() >= 4 && starts_with(dialog.accept_option, content)) accept = i;
  }
  if (!accept) return std::nullopt;
  // For option row 10 the window is rows 2 to 18; near the top it starts at 0, because subtracting
  // from a smaller unsigned row would wrap.
  size_t from = *accept > kMenuReach ? *accept - kMenuReach : 0;
  size_t to = std::min(rows.size(), *accept + kMenuReach + 1);
  // The topmost marked row in the window is taken, even when another stands nearer to the option.
  for (size_t i = from; i < to; ++i) {
    if (!mark_of(row_content(rows[i])).empty()) return MenuRows{i, *accept};
  }
  // No mark drawn: a numbered menu starts on its first option.
  for (size_t i = from; i <= *accept; ++i) {
    // Only rows up to the accepting one count, as the first option cannot stand below it.
    if (starts_with(row_content(rows[i]), "1.")) return MenuRows{i, *accept};
  }
  return std::nullopt;
}

// Gives one key at a time: one option may fill several rows, so the distance between the rows is
// no count of key presses.
std::string_view next_menu_key(const MenuRows& rows) {
  if (rows.marked == rows.accept) return kKeyEnter;
  return rows.marked < rows.accept ? kKeyDown : kKeyUp;
}

}  // namespace atb::terminal
