// A frame written to a worker whose answer comes back later as a
// "_response" frame; the caller waits in the pending worker requests.
#include "broker/delivery/pending_deliveries.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/loop_state/loop_state.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

Task carry_out(api::WorkerRequest& request, BrokerLoopState& state) {
  using runtime::WorkerCallError;
  auto it = state.workers.workers.find(request.name);
  if (it == state.workers.workers.end()) {
    (void)request.reply.send(WorkerCallError{"agent_not_found", "no worker named '" + request.name + "'"});
    co_return;
  }
  if (it->second.spec.runtime == types::AgentRuntime::Headless) {
    (void)request.reply.send(
        WorkerCallError{"unsupported_runtime", "worker '" + request.name + "' is headless; " +
                                                   request.frame_type + " is only supported on PTY workers"});
    co_return;
  }
  std::string id = new_prefixed_id("req_");
  auto writing = worker::write_worker_frame(state.workers, request.name, request.frame_type, id,
                                            std::move(request.payload));
  auto written = co_await std::move(writing);
  if (!written.ok()) {
    (void)request.reply.send(WorkerCallError{"send_failed", written.error().to_string()});
    co_return;
  }
  auto deadline = runtime::SteadyClock::now() + request.timeout;
  state.pending_worker_requests.insert_or_assign(
      id,
      runtime::PendingWorkerRequest{request.name, request.frame_type, deadline, std::move(request.reply)});
}

}  // namespace atb::requests
