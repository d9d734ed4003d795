#pragma once

#include <string>
#include <string_view>

namespace atb {

// Terminal output made plain searchable text: escape sequences removed,
// cursor-forward turned into blanks, everything else kept.
std::string strip_ansi_escapes(std::string_view text);

}  // namespace atb
