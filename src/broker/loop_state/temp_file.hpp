#pragma once
// The one writer of runtime files: a new temporary file ".tmp" + 6 random
// [A-Za-z0-9] in the target's folder, created exclusively (0600), written,
// then renamed over the target. Each caller keeps its own error texts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace atb::runtime {

enum class TempWriteStep { NoParent, Create, Write, Rename };

struct TempWriteError {
  TempWriteStep step;
  Error cause;
};

// Empty on success. On failure no temporary file stays behind.
std::optional<TempWriteError> write_via_temp_file(const std::filesystem::path& target,
                                                  std::string_view contents);

// The name of a fresh temporary file (used by tests).
std::string temp_file_name();

}  // namespace atb::runtime
