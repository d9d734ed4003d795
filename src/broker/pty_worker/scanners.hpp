#pragma once
// Text scanners the worker runs over agent output: continuity blocks and the
// activity markers of the agent programs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace atb::pty_worker {

struct ContinuityBlock {
  std::string action;   // "save", "load" or "uncertain"
  std::string content;  // trimmed
  size_t consumed = 0;  // input bytes up to the end of the block
};

// A "kind: continuity" header line, an "action: ..." line, then the content
// up to the next "kind:" line or the end; keys and actions in any case.
std::optional<ContinuityBlock> parse_continuity_block(std::string_view text);

// The progress markers of an agent program, by its lower-cased command.
std::vector<std::string> cli_activity_markers(std::string_view program);

// The first marker found in the escape-free text once every occurrence of
// `exclude` is removed; with no markers "any_output" for any visible text.
std::optional<std::string> detect_cli_activity(const std::vector<std::string>& markers, std::string_view text,
                                               std::string_view exclude);

}  // namespace atb::pty_worker
