#pragma once
// Ending a child process for good, in one place: SIGTERM to its group, a
// bounded wait, SIGKILL to the group, a last bounded wait, then the
// background reaper. Leftover members of the group are killed too.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/child_process.hpp"
#include "common/error.hpp"

namespace atb::worker {

inline constexpr std::chrono::seconds kFinalKillWait{5};

// Never fails; returns once the child is reaped or handed to the background reaper.
boost::asio::awaitable<void> kill_child_and_wait(child::ChildProcess& child, std::chrono::nanoseconds limit);

// Wrap mode's children, with the agent that asked for each.
struct OwnedChild {
  child::ChildProcess child;
  std::optional<std::string> owner;
};
using ChildrenMap = std::map<std::string, OwnedChild>;

// "unknown child {}" when there is no such child.
boost::asio::awaitable<Result<void>> release_child(ChildrenMap& children, std::string name,
                                                   std::chrono::nanoseconds limit);
std::optional<std::string> child_owner(const ChildrenMap& children, std::string_view name);

}  // namespace atb::worker
