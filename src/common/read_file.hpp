#pragma once
// The one reader of every file the program reads from outside.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace atb::platform {

// How a file from outside is read: at most `max_bytes` (the bound of its
// kind, common/file_bounds.hpp), and its final link followed only where the
// folder is the user's own (a dotfile kept elsewhere), never in a folder the
// program owns.
struct ReadOpen {
  std::size_t max_bytes = 0;
  bool follow_link = false;
};

// The whole content of a regular file, none when it does not exist (or a
// parent is no folder). A FIFO, a device, a socket, a folder, a refused link
// or a file above the bound is an error at once: the open never waits
// (O_NONBLOCK), the kind is checked on the open descriptor, and no more than
// the bound is ever read. Errors do not name the path; callers put it in
// their context.
Result<std::optional<std::string>> read_outside_file(const std::filesystem::path& path, ReadOpen how);

}  // namespace atb::platform
