#pragma once
// The one log capture of the unit tests. The process has a single log sink,
// so every test that checks log events goes through this one object: it is
// installed when the test program starts, before any test can log, and a test
// that finds it missing fails instead of skipping its checks.

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace atb_test {

struct CapturedLog {
  atb::log::Level level;
  std::string target;
  std::string message;
  std::vector<atb::log::Field> fields;
  std::string field(std::string_view name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "<absent>";
  }
};

// Records every event of the "vossmere" targets, of the local API and of the
// maintenance tick, at every level.
class LogCapture final : public atb::log::Sink {
 public:
  // Null only when some other sink was installed first.
  static LogCapture* get() {
    static LogCapture* capture = [] {
      auto owned = std::unique_ptr<LogCapture>(new LogCapture);
      LogCapture* raw = owned.get();
      if (!atb::log::install_sink(std::move(owned))) return static_cast<LogCapture*>(nullptr);
      return raw;
    }();
    return capture;
  }

  bool enabled(atb::log::Level, std::string_view target) const override {
    return target.starts_with("vossmere") || target == "trellan_broker::listen_api" ||
           target == "trellan_broker::runtime::maintenance";
  }
  void write(atb::log::Level level, std::string_view target, std::string_view message,
             std::span<const atb::log::Field> fields) override {
    std::lock_guard lock(mu_);
    events_.push_back(CapturedLog{level, std::string(target), std::string(message), {fields.begin(), fields.end()}});
  }

  std::vector<CapturedLog> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events of one target; every event recorded so far is dropped.
  std::vector<CapturedLog> take(std::string_view target) {
    std::lock_guard lock(mu_);
    std::vector<CapturedLog> out;
    for (auto& e : events_)
      if (e.target == target) out.push_back(std::move(e));
    events_.clear();
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  LogCapture() = default;
  mutable std::mutex mu_;
  std::vector<CapturedLog> events_;
};

namespace detail {
// Installs the capture during static initialisation of the test program.
inline LogCapture* const installed_log_capture = LogCapture::get();
}  // namespace detail

}  // namespace atb_test
