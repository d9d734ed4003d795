#include "broker/app/runtime.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cassert>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "net/http_client.hpp"

namespace atb::app {

struct Runtime::Impl {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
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
    runtime->impl_->guard.emplace(runtime->impl_->context.get_executor());
    for (size_t i = 0; i < count; ++i) {
      runtime->impl_->threads.emplace_back([ctx = &runtime->impl_->context] { ctx->run(); });
    }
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
