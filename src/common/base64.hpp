#pragma once
// Base64 with the standard alphabet and "=" padding. The decoder is strict:
// padding is required, and the text must be the canonical encoding of its
// bytes (unused bits of the last symbol zero), so one byte string has exactly
// one accepted text.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace atb::base64 {

std::string encode(std::string_view bytes);

// The bytes, or an error naming the first fault (offset counted in characters).
Result<std::string> decode(std::string_view text);

}  // namespace atb::base64
