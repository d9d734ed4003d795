#pragma once
// The quoted "debug" form of a text used in diagnostic renderings.

#include <string>
#include <string_view>

namespace atb::types {

// Between double quotes: `"` and `\` escaped with a backslash; tab, CR, LF and
// NUL as \t \r \n \0; other non-printable characters and combining marks as
// \u{hex}; everything else unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace atb::types
