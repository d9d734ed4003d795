#pragma once
// A request written to a worker that waits for its "_response" frame.

#include <chrono>
#include <map>
#include <string>

#include "broker/loop_messages/worker_call_error.hpp"
#include "net/oneshot.hpp"

namespace atb::runtime {

struct PendingWorkerRequest {
  std::string worker_name;
  std::string kind;
  std::chrono::steady_clock::time_point deadline{};
  net::OneShotSender<WorkerReply> reply;
};

using PendingWorkerRequests = std::map<std::string, PendingWorkerRequest>;

// Hands a reply frame to the caller waiting under its `request_id`; false
// when the frame has no string id or nobody waits under it.
bool complete_worker_request(PendingWorkerRequests& pending, const nlohmann::json& frame);

}  // namespace atb::runtime
