#pragma once
// identity-debug.txt: who the broker registered as, written beside the state
// file at every connection (unless AGENT_TRELLAN_NO_DEBUG_FILES is set).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "broker/types/utc_time.hpp"

namespace atb::service {

struct IdentityDebug {
  std::string agent_name;
  std::string requested;
  std::string agent_id;
  std::string default_workspace;
  std::size_t workspace_count = 0;
  types::UtcTime timestamp{};
};

// Six lines "key='value'", each ended by a line feed.
std::string identity_debug_text(const IdentityDebug& identity);

// Writes the file (replacing it) and reports on standard error: the path
// after a successful write, a warning with the cause after a failed one.
void write_identity_debug(const std::filesystem::path& path, std::string_view text);

}  // namespace atb::service
