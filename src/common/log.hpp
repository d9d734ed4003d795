#pragma once
// Structured logging: every event has a level, a target (a module path such as
// "trellan_broker::listen_api"), a fixed lower-case message and named fields.
// Until a logger is installed (see broker/logging/init_logging.hpp) nothing is written.

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace atb::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string name;
  std::string value;
};

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

// Receives every event that passed the filter; installed once per process.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields) = 0;
};

// Installs the process-wide sink. Returns false (and keeps the old one) when one is installed already.
bool install_sink(std::unique_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

}  // namespace atb::log
