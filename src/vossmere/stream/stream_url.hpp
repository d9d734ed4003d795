#pragma once
// The stream's URLs: the client's normalised base, and the connection URL
// with the token and origin values in its query. The connection URL holds a
// secret: pass it through net::redact_url before it goes into any text.

#include <string>
#include <string_view>

#include "vossmere/client/error.hpp"

namespace vossmere {

// Every "https://" becomes "wss://", then every "http://" becomes "ws://";
// trailing slashes are removed. Nothing is validated.
std::string normalize_ws_base_url(std::string_view base_url);

struct StreamOrigin {
  std::string surface;
  std::string client;
  std::string version;
};

// `base` + "/v1/ws" with token, origin_surface, origin_client and
// origin_version appended (form-encoded) after any query it has. A URL that
// does not parse is the URL error.
VossResult<std::string> build_stream_url(std::string_view base, std::string_view token,
                                         const StreamOrigin& origin);

}  // namespace vossmere
