#pragma once
// Shared equipment of the service-client tests: a client pointed at the
// loopback fake with shortened retry waits, a manual clock, and a log capture.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "fakes/fake_vossmere.hpp"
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

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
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

struct LogLine {
  atb::log::Level level;
  std::string target;
  std::string message;
  std::vector<atb::log::Field> fields;
  std::string field(const std::string& name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "<absent>";
  }
};

// Installs a process-wide sink once; lines are kept until take().
class LogCapture {
 public:
  // False when another sink owns the process.
  static bool available() { return instance().installed_; }
  static std::vector<LogLine> take(const std::string& target) {
    auto& self = instance();
    std::lock_guard lock(self.mu_);
    std::vector<LogLine> out;
    for (auto& l : self.lines_)
      if (l.target == target) out.push_back(l);
    self.lines_.clear();
    return out;
  }
  static void clear() {
    std::lock_guard lock(instance().mu_);
    instance().lines_.clear();
  }

 private:
  struct Sink final : atb::log::Sink {
    bool enabled(atb::log::Level, std::string_view) const override { return true; }
    void write(atb::log::Level level, std::string_view target, std::string_view message,
               std::initializer_list<atb::log::Field> fields) override {
      auto& self = instance();
      std::lock_guard lock(self.mu_);
      self.lines_.push_back(
          {level, std::string(target), std::string(message), std::vector<atb::log::Field>(fields)});
    }
  };
  LogCapture() { installed_ = atb::log::install_sink(std::make_unique<Sink>()); }
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  std::mutex mu_;
  std::vector<LogLine> lines_;
  bool installed_ = false;
};

}  // namespace vossmere_test
