// Watching and ending the child agents a wrap session has started.
#include <vector>

#include "broker/worker/child_release.hpp"
#include "broker/wrap/actions.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::wrap {

namespace asio = boost::asio;

void reap_wrap_children(WrapLoopState& state) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : state.children) names.push_back(name);
  std::vector<std::string> exited;
  for (const auto& name : names) {
    auto it = state.children.find(name);
    if (it == state.children.end()) continue;
    // A handle that can no longer be asked is skipped; the others are still looked at.
    if (!it->second.child) continue;
    if (!it->second.child.try_wait()) continue;
    state.children.erase(it);
    exited.push_back(name);
  }
  for (const auto& name : exited) {
    telemetry::AgentCrash crash;
    crash.cli = "";
    crash.exit_code = std::nullopt;
    crash.lifetime_seconds = 0;
    telemetry::track_event(state.telemetry_handle, crash);
    log::info(kWrapLogTarget, "child agent exited", {log::field("child", name)});
    write_operator_line("[agent-trellan] child '" + name + "' exited");
  }
}

asio::awaitable<Result<void>> release_wrap_child(WrapLoopState& state, std::string name) {
  auto it = state.children.find(name);
  if (it == state.children.end()) co_return Error("unknown child " + name);
  worker::OwnedChild removed = std::move(it->second);
  state.children.erase(it);
  // A child is a wrap session: SIGTERM lets it end its own agent and children first.
  auto killing = worker::kill_child_and_wait(removed.child, kChildReleaseLimit);
  co_await std::move(killing);
  co_return ok();
}

asio::awaitable<void> release_wrap_children(WrapLoopState& state) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : state.children) names.push_back(name);
  for (const auto& name : names) {
    auto releasing = release_wrap_child(state, name);
    auto released = co_await std::move(releasing);
    if (!released.ok())
      log::warn(kSpawnerLogTarget, "failed releasing child during shutdown",
                {log::field("target", kSpawnerLogTarget), log::field("child", name),
                 log::field("error", released.error().chain_text())});
  }
}

}  // namespace atb::wrap
