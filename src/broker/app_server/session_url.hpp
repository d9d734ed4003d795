#pragma once
// The URL of an agent server's session, shared by the app-server worker and
// the broker's check of an app-server harness.

#include <string>
#include <string_view>

namespace atb::app_server {

// The endpoint without its trailing "/"s, "/session/", the percent-encoded
// session id (everything but A-Z a-z 0-9 - . _ ~ is encoded), then "/" and
// the suffix when there is one. Nothing is validated.
std::string app_server_session_url(std::string_view endpoint, std::string_view session_id,
                                   std::string_view suffix);

}  // namespace atb::app_server
