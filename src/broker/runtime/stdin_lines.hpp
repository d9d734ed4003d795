#pragma once
// The broker's standard input as lines, read on a thread of its own through
// an 8 KiB buffer. The channel closes at the end of input or on a read
// error; the thread is detached, so a read() that never returns does not
// keep the process alive.

#include <cstddef>
#include <string>

#include "net/channel.hpp"

namespace atb::runtime {

// A longer line is handed on empty: it is never a frame anyone could answer.
inline constexpr std::size_t kMaxStdinLine = 16 * 1024 * 1024;

net::Receiver<std::string> start_stdin_lines(int fd = 0);

}  // namespace atb::runtime
