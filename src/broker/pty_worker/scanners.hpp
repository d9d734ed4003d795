#pragma once
// Text scanners the worker runs over agent output: continuity blocks and the
// activity markers of the agent programs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/worker/activity_markers.hpp"

namespace atb::pty_worker {

struct ContinuityBlock {
  std::string action;   // "save", "load" or "uncertain"
  std::string content;  // trimmed
  size_t consumed = 0;  // input bytes up to the end of the block
};

// A "kind: continuity" header line, an "action: ..." line, then the content
// up to the next "kind:" line or the end; keys and actions in any case.
std::optional<ContinuityBlock> parse_continuity_block(std::string_view text);

// The activity markers live beside the worker status snapshot.
using worker::cli_activity_markers;
using worker::detect_cli_activity;

}  // namespace atb::pty_worker
