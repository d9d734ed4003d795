#pragma once
// The agent a worker leaves running when it ends without ending it (killed
// outright, say). The agent leads a process group of its own that only its
// worker signalled, so nothing else ends it. Its group gets SIGTERM, then
// SIGKILL after a short grace, as long as its id still names the process
// the worker reported (the same start time): an id given again since is
// another program's.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace atb::worker {

struct WorkerHandle;

struct LeftAgent {
  std::uint32_t pid = 0;
  std::uint64_t started = 0;  // clock ticks after boot
};

inline constexpr std::chrono::milliseconds kLeftAgentGrace{1000};

// The agent as its worker reported it, while that process still runs.
std::optional<LeftAgent> agent_still_running(const WorkerHandle& handle);

// Ends it beside the loop, on a strand of its own; the task owns its copy.
void end_left_agent(const boost::asio::any_io_executor& executor, LeftAgent agent,
                    std::chrono::milliseconds grace = kLeftAgentGrace);

}  // namespace atb::worker
