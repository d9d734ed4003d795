#pragma once
// The texts an agent program prints while it works, and the test of fresh
// output against them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace atb::worker {

// The progress markers of an agent program, by its lower-cased command.
std::vector<std::string> cli_activity_markers(std::string_view program);

// The first marker found in the escape-free text once every occurrence of
// `exclude` is removed; with no markers "any_output" for any visible text.
std::optional<std::string> detect_cli_activity(const std::vector<std::string>& markers, std::string_view text,
                                               std::string_view exclude);

}  // namespace atb::worker
