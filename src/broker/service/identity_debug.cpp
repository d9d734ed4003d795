/*
 * Formats the identity record and, as a separate step, stores a given text, where a failed write
 * costs only a line on standard error and isn't reported to the caller.
 */
#include "broker/service/identity_debug.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "broker/protocol/event_line.hpp"
#include "common/platform.hpp"

namespace atb::service {

std::string identity_debug_text(const IdentityDebug& id) {
  // The cast brings the timestamp to the system clock's own tick, cutting off anything finer,
  // before it is formatted.
  return fmt::format(
      "agent_name='{}'\nrequested='{}'\nagent_id='{}'\ndefault_workspace='{}'\nworkspace_count='{}'"
      "\ntimestamp='{}'\n",
      id.agent_name, id.requested, id.agent_id, id.default_workspace, id.workspace_count,
      protocol::format_rfc3339_utc(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(id.timestamp)));
}

void write_identity_debug(const std::filesystem::path& path, std::string_view text) {
  auto written = platform::replace_file_contents(path, text);
  if (written.ok())
    std::fprintf(stderr, "[agent-trellan] identity debug written to %s\n", path.string().c_str());
  else
    std::fprintf(stderr, "[agent-trellan] WARNING: failed to write identity debug file %s: %s\n",
                 path.string().c_str(), written.error().chain_text().c_str());
}

}  // namespace atb::service
