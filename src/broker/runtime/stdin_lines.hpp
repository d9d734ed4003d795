#pragma once
// The broker's standard input as lines, read on a thread of its own through
// an 8 KiB buffer. The channel closes at the end of input or on a read
// error; the thread is detached, so a read() that never returns does not
// keep the process alive.

#include <string>

#include "net/channel.hpp"

namespace atb::runtime {

net::Receiver<std::string> start_stdin_lines(int fd = 0);

}  // namespace atb::runtime
