#include "broker/util/ansi_strip.hpp"

namespace atb {

std::string strip_ansi_escapes(std::string_view text) { return std::string(text); }

}  // namespace atb
