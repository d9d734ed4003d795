#pragma once
// Shared equipment of the service-client tests: a client pointed at the
// loopback fake with shortened retry waits and a manual clock; log events are
// read through the one capture of unit/log_capture.hpp.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_vossmere.hpp"
#include "unit/log_capture.hpp"
#include "unit/net/net_test_support.hpp"
#include "vossmere/client/client.hpp"
#include "vossmere/client/registration.hpp"

namespace vossmere_test {

// Every wait of the request loop and of the spawn retries is a tenth of its
// real length in these tests.
inline constexpr double kWaitScale = 0.1;

inline vossmere::VossMere client_for(const std::string& base_url, std::string key = "vm_workspace_key",
                                     double scale = kWaitScale) {
  vossmere::ClientOptions options;
  options.api_key = std::move(key);
  options.base_url = base_url;
  options.retry_wait_scale = scale;
  auto client = vossmere::build_http_client(std::move(options));
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

// On a context that outlives every test: a client's thread may still be on
// its way out of posting a result when the task that awaited it is over.
template <class T>
T run(boost::asio::awaitable<T> task) {
  static boost::asio::io_context ioc;
  return atb_test::run_coroutine(ioc, std::move(task));
}

// A monotonic clock moved by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> t =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  vossmere::SteadyNow fn() const {
    return [t = t] { return *t; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *t += d; }
};

}  // namespace vossmere_test
