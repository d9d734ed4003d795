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

Task carry_out(api::Spawn& r, BrokerLoopState&) {
  return refuse(r);
}
Task carry_out(api::SetModel& r, BrokerLoopState&) {
  return refuse(r);
}
Task carry_out(api::Release& r, BrokerLoopState&) {
  return refuse(r);
}
Task carry_out(api::Threads& r, BrokerLoopState&) {
  return refuse(r);
}
Task carry_out(api::Preflight& r, BrokerLoopState&) {
  return refuse(r);
}
Task carry_out(api::Subscribe& r, BrokerLoopState&) {
  return refuse(r);
}
Task carry_out(api::Unsubscribe& r, BrokerLoopState&) {
  return refuse(r);
}

Task carry_out(api::AgentResult& r, BrokerLoopState&) {
  // The only failure form of this kind is a refused token.
  (void)r.reply.send(runtime::ResultTokenRefused{});
  co_return;
}

}  // namespace atb::requests
