// Kinds this build does not carry out yet: each is answered once with an
// error, so no caller waits for nothing.
#include "broker/requests/request_kinds.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

constexpr const char* kNotBuilt = "this request is not available in this build";

template <class R>
Task refuse(R& request) {
  (void)request.reply.send(runtime::ApiReply(runtime::ApiErrorText{kNotBuilt}));
  co_return;
}

}  // namespace

Task carry_out(api::ListAgents& r, BrokerLoopState&) {
  return refuse(r);
}
Task carry_out(api::Threads& r, BrokerLoopState&) {
  return refuse(r);
}
Task carry_out(api::Metrics& r, BrokerLoopState&) {
  return refuse(r);
}
Task carry_out(api::Status& r, BrokerLoopState&) {
  return refuse(r);
}
Task carry_out(api::GetCrashInsights& r, BrokerLoopState&) {
  return refuse(r);
}

}  // namespace atb::requests
