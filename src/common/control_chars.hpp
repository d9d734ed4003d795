#pragma once
// Terminal controls in text that comes from outside: C0 (U+0000-U+001F), DEL
// and C1 (U+0080-U+009F, whose U+009B a terminal reads as CSI). Such text is
// refused where it names something, cleaned where it is typed, and escaped
// where it is shown on a terminal line.

#include <string>
#include <string_view>

namespace atb::text {

bool is_control_char(char32_t c);

// Whether any character of the text is a control.
bool has_control_chars(std::string_view text);

// The text without its controls, except the characters in `keep` (ASCII only).
std::string remove_control_chars(std::string_view text, std::string_view keep = {});

// The text with each control written as \xNN (C0, DEL) or \u00NN (C1), each
// byte that is no part of well-formed UTF-8 as \xNN, and each backslash
// doubled, so a line shows what was sent and does nothing else.
std::string escape_control_chars(std::string_view text);

}  // namespace atb::text
