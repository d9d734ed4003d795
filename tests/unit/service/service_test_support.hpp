#pragma once
// Shared equipment of the service-connection tests: the loopback fake with
// its service model, an io_context on its own thread, scoped environment
// variables, and waiting for values of a channel within a generous limit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_service_model.hpp"
#include "fakes/fake_vossmere.hpp"
#include "net/channel.hpp"
#include "unit/vossmere_stream/stream_test_support.hpp"

namespace service_test {

// Sets (or unsets, with nullopt) a variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The service's variables cleared, the base URL pointing at the fake.
struct ServiceEnv {
  explicit ServiceEnv(const std::string& base_url)
      : base("VOSSMERE_BASE_URL", base_url),
        legacy("TRELLAN_BASE_URL", std::nullopt),
        ws("VOSSMERE_WS_URL", std::nullopt),
        key("TRELLAN_API_KEY", std::nullopt),
        workspaces("TRELLAN_WORKSPACES_JSON", std::nullopt),
        def("TRELLAN_DEFAULT_WORKSPACE", std::nullopt),
        debug_files("AGENT_TRELLAN_NO_DEBUG_FILES", std::nullopt),
        startup("AGENT_TRELLAN_STARTUP_DEBUG", std::nullopt) {}
  ScopedEnv base, legacy, ws, key, workspaces, def, debug_files, startup;
};

template <class T>
std::optional<T> wait_value(atb::net::Receiver<T>& rx,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto taken = rx.try_recv();
    if (taken.value) return std::move(taken.value);
    if (taken.closed || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// True once the channel reports closed (after draining what it held into `rest`).
template <class T>
bool wait_closed(atb::net::Receiver<T>& rx, std::vector<T>* rest = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto taken = rx.try_recv();
    if (taken.value) {
      if (rest) rest->push_back(std::move(*taken.value));
      continue;
    }
    if (taken.closed) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs the operation on the thread's io_context and waits for its result
// (any result type, default-constructible or not).
template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
template <class T>
T await_on(atb_test::IoThread& io, boost::asio::awaitable<T> op) {
  return std::move(*io.await(wrap_optional(std::move(op))));
}

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace service_test
