#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/logging/log_filter.hpp"
#include "broker/logging/log_writer.hpp"
#include "common/log.hpp"

namespace atb::logging {

enum class LogMode { Off, Stderr, File };

// From the raw value of AGENT_TRELLAN_BROKER_LOG (absent when unset or not UTF-8).
LogMode log_mode_from(const std::optional<std::string>& raw);

// Letters, numbers and "_" stay; every other character becomes "-"; empty gives "broker".
std::string log_file_stem(std::string_view instance_name);

// The formatting logger: filters on the emitting thread, queues to the writer.
class FormattingSink final : public log::Sink {
 public:
  FormattingSink(LogFilter filter, bool ansi, std::shared_ptr<AsyncLineWriter> writer)
      : filter_(std::move(filter)), ansi_(ansi), writer_(std::move(writer)) {}
  bool enabled(log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void write(log::Level level, std::string_view target, std::string_view message,
             std::span<const log::Field> fields) override;

 private:
  LogFilter filter_;
  bool ansi_;
  std::shared_ptr<AsyncLineWriter> writer_;
};

// Reads the log-filter variable (RUST_LOG), AGENT_TRELLAN_BROKER_LOG and
// NO_COLOR and installs the process-wide logger: off, standard error, or a
// daily file. Never fails; whatever goes wrong leaves the process without logging.
void init_logging(std::string_view instance_name);

}  // namespace atb::logging
