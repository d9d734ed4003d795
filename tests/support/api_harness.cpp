/*
 * Joins the two ends of the local API around a test. Handlers send requests into a channel that
 * next_request reads through loop_, so the test answers in the broker's place. The other way, emit
 * queues frames for the broadcast task, which shares events_ and replay_ with the router. All of
 * it is wired before any thread runs the context.
 */
#include "support/api_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <future>

#include "broker/listen_api/event_broadcast.hpp"
#include "broker/listen_api/http_server.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {

namespace asio = boost::asio;
using namespace atb;

namespace {
using Work = asio::executor_work_guard<asio::io_context::executor_type>;
}

ApiHarness::ApiHarness(Options options)
    : events_(
          net::make_broadcast_sender<listen_api::DashboardText>(listen_api::kDashboardBroadcastCapacity)) {
  auto channel = net::make_channel<runtime::ListenApiRequest>(runtime::kApiRequestCapacity);
  loop_ = std::move(channel.receiver);
  listen_api::ApiStateInput input;
  input.memberships = options.memberships;
  input.default_workspace_id = options.default_workspace_id;
  input.workspace_key = options.workspace_key;
  input.request_tx = std::move(channel.sender);
  input.events_tx = events_;
  input.replay = replay_;
  auto router = listen_api::make_listen_api_router(std::move(input), options.api_key);
  if (options.extra_routes) options.extra_routes(*router);
  router_ = router;
  auto frames = net::make_channel<protocol::ProtocolEnvelope>(runtime::kBrokerOutboundCapacity);
  frames_ = std::move(frames.sender);
  asio::co_spawn(net::own_strand(ioc_), listen_api::event_broadcast_task(std::move(frames.receiver), events_, replay_),
                 asio::detached);
  // Port 0 lets the system pick a free port, which has to be read before the acceptor is moved
  // into the server.
  asio::ip::tcp::acceptor acceptor(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(ioc_, listen_api::run_http_api_server(std::move(acceptor), router_), asio::detached);
  // Each thread's lambda shares this guard, so ioc_.run() does not return when the context is
  // idle.
  auto work = std::make_shared<Work>(ioc_.get_executor());
  for (std::size_t i = 0; i < options.threads; ++i) threads_.emplace_back([this, work] { ioc_.run(); });
}

ApiHarness::~ApiHarness() {
  // Has to come before the joins: the work guard would otherwise keep run() going and join() would
  // wait forever.
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

std::optional<runtime::ListenApiRequest> ApiHarness::next_request(std::chrono::milliseconds limit) {
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto taken = loop_.try_recv();
    if (taken.value) return std::move(taken.value);
    if (taken.closed) return std::nullopt;
    // Shared with the callback, which may still fire after a timed-out wait has returned from
    // here.
    auto flag = std::make_shared<Flag>();
    loop_.on_ready([flag] {
      std::lock_guard l(flag->mu);
      flag->set = true;
      flag->cv.notify_all();
    });
    std::unique_lock l(flag->mu);
    if (!flag->cv.wait_until(l, deadline, [&] { return flag->set; })) {
      l.unlock();
      // A request may have arrived just as the wait ran out, so the channel is tried once more.
      auto last = loop_.try_recv();
      return std::move(last.value);
    }
  }
}

void ApiHarness::emit(nlohmann::json payload) {
  run([this, payload]() -> asio::awaitable<void> {
    protocol::ProtocolEnvelope frame;
    frame.type = "event";
    frame.payload = payload;
    auto sending = frames_.send(std::move(frame));
    co_await std::move(sending);
  });
}

void ApiHarness::close_loop() {
  loop_.close();
}

void ApiHarness::run(std::function<asio::awaitable<void>()> body) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(
      ioc_, [body]() -> asio::awaitable<void> { co_await body(); },
      [&done](std::exception_ptr e) {
        if (e)
          done.set_exception(e);
        else
          done.set_value();
      });
  // Blocks until the completion handler has used the local promise, and rethrows what the body
  // threw. Calling it on a context thread would hold that thread up.
  finished.get();
}

}  // namespace atb_test
