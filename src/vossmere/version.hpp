#pragma once

namespace vossmere {

// The client library's own version, sent with every request.
inline constexpr const char* kClientVersion = "8.1.1";

}  // namespace vossmere
