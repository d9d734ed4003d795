#include "broker/app/runtime.hpp"

#include <time.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/http_client.hpp"

namespace atb::app {

namespace {

// The nudger's look at the pool (see Impl::nudger), and the most looks
// between two nudges.
constexpr auto kNudgeLook = std::chrono::seconds(2);
constexpr int kLooksPerNudge = 2;

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

struct Runtime::Impl {
  // The scheduler is told to expect one thread (locking stays on, so the
  // whole pool runs it): what a pool thread hands on (a strand's next
  // handler, a resumed coroutine, an I/O completion) is then run by that
  // thread next, and an idle thread is woken only for work from outside the
  // pool. Told of many, it wakes an idle thread for every handler it queues
  // while it runs another, and one more to take over the reactor after each
  // I/O event: a message crossing the broker's strands cost some twenty
  // thread switches, about half the broker's CPU.
  boost::asio::io_context context{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  // With more than one pool thread: posts an empty handler from outside the
  // pool, which wakes an idle pool thread; that thread takes what waits in
  // the scheduler's queue (the reactor among it) and stays while work is
  // queued. It does so after a look (every kNudgeLook) that finds the
  // process ran for half of it or more (a handler that runs long, or more
  // work than the awake threads keep up with), and at least every
  // kLooksPerNudge looks (a handler that blocks). So a handler that holds
  // its thread up holds up only its own strand for longer, and the pool
  // grows under load; an idle broker pays for a look, seldom for a wake-up.
  std::thread nudger;
  std::mutex nudger_mu;
  std::condition_variable nudger_cv;
  bool nudger_stop = false;  // under nudger_mu

  void nudge_until_stopped() {
    auto cpu = process_cpu_time();
    int looks = 0;
    std::unique_lock lock(nudger_mu);
    while (!nudger_cv.wait_for(lock, kNudgeLook, [this] { return nudger_stop; })) {
      const auto now = process_cpu_time();
      const bool busy = now - cpu >= kNudgeLook / 2;
      cpu = now;
      if (!busy && ++looks < kLooksPerNudge) continue;
      looks = 0;
      boost::asio::post(context, [] {});
    }
  }
  void stop_nudger() {
    {
      std::lock_guard lock(nudger_mu);
      nudger_stop = true;
    }
    nudger_cv.notify_all();
    if (nudger.joinable()) nudger.join();
  }
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

Runtime::~Runtime() {
  shutdown();
}

Result<std::unique_ptr<Runtime>> Runtime::build(std::optional<size_t> threads) {
  const size_t count = threads.value_or(std::max(1u, std::thread::hardware_concurrency()));
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime());
    Impl& impl = *runtime->impl_;
    impl.guard.emplace(impl.context.get_executor());
    for (size_t i = 0; i < count; ++i) {
      impl.threads.emplace_back([ctx = &impl.context] { ctx->run(); });
    }
    if (count > 1) impl.nudger = std::thread([&impl] { impl.nudge_until_stopped(); });
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return runtime;
}

boost::asio::io_context& Runtime::context() {
  return impl_->context;
}

size_t Runtime::thread_count() const {
  return impl_->threads.size();
}

void Runtime::shutdown() {
  impl_->stop_nudger();
  impl_->guard.reset();
  impl_->context.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  // A transfer still in flight would complete into the scheduler while it is
  // destroyed (its coroutine frames let go of the clients then): end them
  // now, while what they post to is stopped but whole.
  net::HttpClient::close_all();
}

namespace {
std::atomic<Runtime*> g_runtime{nullptr};
}  // namespace

Runtime& current_runtime() {
  Runtime* runtime = g_runtime.load();
  assert(runtime != nullptr);
  return *runtime;
}

void set_current_runtime(Runtime* runtime) {
  g_runtime.store(runtime);
}

}  // namespace atb::app
