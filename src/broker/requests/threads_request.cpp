// The threads view: the broker's message history and the workspace's direct
// messages from the service, reduced to one summary per thread.
#include "broker/requests/request_kinds.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/thread_summaries.hpp"
#include "broker/service/dm_history.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

Task carry_out(api::Threads& request, BrokerLoopState& state) {
  std::vector<nlohmann::json> records(state.value_queue.begin(), state.value_queue.end());
  auto fetching = service::fetch_dm_history(state.service_client, service::kThreadsDmHistoryLimit);
  auto fetched = co_await std::move(fetching);
  if (fetched.ok()) {
    for (auto& message : fetched.value()) records.push_back(std::move(message));
  } else {
    log::debug(kApiTarget, "failed to fetch vossmere dm history for /api/threads",
               {log::field("error", fetched.error().to_string())});
  }
  const std::set<std::string> own_names(state.own_names.begin(), state.own_names.end());
  nlohmann::json threads = nlohmann::json::array();
  for (const auto& summary : runtime::summarize_threads(records, own_names))
    threads.push_back(nlohmann::json::parse(runtime::thread_summary_json(summary).dump()));
  (void)request.reply.send(runtime::ApiReply(nlohmann::json{{"threads", std::move(threads)}}));
}

}  // namespace atb::requests
