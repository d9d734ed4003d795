#pragma once
// application/x-www-form-urlencoded query strings, as browsers parse them,
// and the strict unsigned decimal reading that query integers use.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace atb::types {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Split at "&" (empty pieces dropped), each piece at its first "=", "+" as a
// space, "%XX" decoded, and invalid UTF-8 replaced by U+FFFD.
QueryPairs parse_form_urlencoded(std::string_view query);

// The part of a request target after "?", empty when there is none.
std::string_view query_of_target(std::string_view target);

// Optional "+" then one or more ASCII digits, at most 18446744073709551615.
// The error is "cannot parse integer from empty string", "invalid digit found
// in string" or "number too large to fit in target type".
std::variant<uint64_t, std::string> parse_u64_decimal(std::string_view text);

// Bytes as UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace atb::types
