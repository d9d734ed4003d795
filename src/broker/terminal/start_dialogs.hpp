#pragma once
// The dialogs agent programs show before their input, read from the rendered
// screen: which one shows, whether the broker may answer it, and which option
// of its menu the program marks.

#include <optional>
#include <string>
#include <string_view>

#include "broker/terminal/readiness.hpp"

namespace atb::terminal {

enum class DialogAnswer {
  Accept,      // the broker picks the accepting option (trust of the agent's folder, bypass warning)
  UserChoice,  // which key, which account, sign-in: only a person answers
};

struct StartDialog {
  std::string_view kind;  // a stable name, e.g. "claude_folder_trust"
  DialogAnswer answer = DialogAnswer::UserChoice;
  std::string title;  // the dialog's first line as the screen shows it
  // Accept dialogs: the text of the option that accepts.
  std::string_view accept_option;
};

// The known dialog on the screen, if any. `cli` is the program's name as
// started; dialogs of one program are looked for only in that program.
std::optional<StartDialog> find_start_dialog(std::string_view cli, const ScreenView& view);
// Whether any known dialog belongs to the program `cli`.
bool has_start_dialogs(std::string_view cli);

// A menu as drawn: the row the program marks as chosen and the row of the
// accepting option, both 0-based screen rows.
struct MenuRows {
  size_t marked = 0;
  size_t accept = 0;
};
// Absent when the accepting option or the mark cannot be found near it.
std::optional<MenuRows> read_menu(const StartDialog& dialog, const ScreenView& view);

// The keys that move the mark one step toward the accepting option, or
// Enter when it is there already.
std::string_view next_menu_key(const MenuRows& rows);

inline constexpr std::string_view kKeyEnter = "\r";
inline constexpr std::string_view kKeyDown = "\x1b[B";
inline constexpr std::string_view kKeyUp = "\x1b[A";

}  // namespace atb::terminal
