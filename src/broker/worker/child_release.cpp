// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/worker/child_release.hpp"

#include <signal.h>

namespace atb::worker {

namespace asio = boost::asio;

asio::awaitable<void> kill_child_and_wait(child::ChildProcess& child, std::chrono::nanoseconds limit) {
  if (!child) co_return;
  if (!child.try_wait()) {
    child.signal_group(SIGTERM);
    auto first = child.wait_for(limit);
    auto status = co_await std::move(first);
    if (!status) {
      child.signal_group(SIGKILL);
      auto last = child.wait_for(kFinalKillWait);
      status = co_await std::move(last);
      if (!status) {
        // Dropping an unreaped handle kills its group and reaps it in the background.
        child::ChildProcess dropped = std::move(child);
        co_return;
      }
    }
  }
  // The leader is gone; members it left in its group go too.
  child.signal_group(SIGKILL);
}

asio::awaitable<Result<void>> release_child(ChildrenMap& children, std::string name,
                                            std::chrono::nanoseconds limit) {
  auto it = children.find(name);
  if (it == children.end()) co_return Error("unknown child " + name);
  OwnedChild removed = std::move(it->second);
  children.erase(it);
  // Its grace first: with its input closed the child may end by itself.
  if (auto in = removed.child.take_stdin()) in->close();
  auto grace = removed.child.wait_for(limit);
  (void)co_await std::move(grace);
  auto killing = kill_child_and_wait(removed.child, limit);
  co_await std::move(killing);
  co_return ok();
}

std::optional<std::string> child_owner(const ChildrenMap& children, std::string_view name) {
  auto it = children.find(std::string(name));
  if (it == children.end()) return std::nullopt;
  return it->second.owner;
}

}  // namespace atb::worker
