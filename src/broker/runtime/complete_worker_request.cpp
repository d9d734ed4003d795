/*
 * Matches a worker's answer frame to the request waiting under its request_id and sends the
 * outcome to that caller.
 */
#include "broker/loop_state/pending_worker_request.hpp"

namespace atb::runtime {

bool complete_worker_request(PendingWorkerRequests& pending, const nlohmann::json& frame) {
  if (!frame.is_object()) return false;
  auto id = frame.find("request_id");
  if (id == frame.end() || !id->is_string()) return false;
  // Extracting removes the entry before the reply goes out, so a second frame with the same id
  // finds nothing and returns false.
  auto node = pending.extract(id->get<std::string>());
  if (node.empty()) return false;
  WorkerReply outcome;
  // The presence of "error" decides, even when it is null or a payload is also there.
  if (auto err = frame.find("error"); err != frame.end()) {
    WorkerCallError e{"worker_error", "worker reported an error"};
    if (err->is_object()) {
      if (auto c = err->find("code"); c != err->end() && c->is_string()) e.code = c->get<std::string>();
      if (auto m = err->find("message"); m != err->end() && m->is_string()) e.message = m->get<std::string>();
    }
    outcome = std::move(e);
  } else {
    auto p = frame.find("payload");
    outcome = p == frame.end() ? nlohmann::json(nullptr) : *p;
  }
  // A caller that has gone away simply misses the reply.
  (void)node.mapped().reply.send(std::move(outcome));
  return true;
}

}  // namespace atb::runtime
