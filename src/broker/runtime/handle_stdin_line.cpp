// A line of the broker's standard input. Before a parent's greeting, and
// when no parent link exists, lines are dropped. From the greeting on, each
// line is a request frame: it is carried out through the local API's request
// path and answered on standard output.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "broker/runtime/child_requests.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/parent_link.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> answer_when_replied(std::shared_ptr<ParentLink> link, std::optional<std::string> id,
                                          net::OneShotReceiver<ApiReply> reply) {
  auto waiting = reply.wait();
  auto value = co_await std::move(waiting);
  auto answer = parent_answer(std::move(id), std::move(value));
  auto writing = link->out->write(protocol::encode_frame(answer));
  (void)co_await std::move(writing);
}

}  // namespace

asio::awaitable<void> handle_stdin_line(BrokerLoopState& state, std::string line) {
  std::shared_ptr<ParentLink> link = state.parent_link;
  if (!link) co_return;
  if (!link->greeted.load()) {
    if (!is_parent_greeting(line)) co_return;
    link->greeted.store(true);
  }
  auto decoded = protocol::decode_frame(line);
  if (!decoded.ok()) co_return;  // nothing to answer it by
  state.lease_started_at = SteadyClock::now();
  protocol::ProtocolEnvelope frame = std::move(*decoded);
  ParentCall call = read_parent_request(frame);
  if (call.request) {
    auto handling = handle_api_request(std::move(*call.request), state);
    co_await std::move(handling);
    auto taken = call.reply.try_take();
    if (!taken.value && !taken.closed) {
      // Answered later: the parent is told when the reply comes.
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(net::own_strand(ex), answer_when_replied(link, frame.request_id, std::move(call.reply)), asio::detached);
      co_return;
    }
    call.answer = parent_answer(frame.request_id, std::move(taken.value));
  }
  auto writing = link->out->write(protocol::encode_frame(*call.answer));
  (void)co_await std::move(writing);
}

}  // namespace atb::runtime
