#pragma once
// Structured logging: every event has a level, a target (a module path such as
// "trellan_broker::listen_api"), a fixed lower-case message and named fields.
// Until a logger is installed (see broker/logging/init_logging.hpp) nothing is written.

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace atb::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A field as a sink receives it.
struct Field {
  std::string name;
  std::string value;
};

// A field as a log call names it: its value is made into text only when the
// event passes the filter, so an event nobody keeps costs no formatting. It
// refers to the value it was made from, so it lives only within the call it
// is written in.
class FieldArg {
 public:
  template <class T>
  FieldArg(std::string_view name, const T& value)
      : name_(name), value_(&value), format_(&format_value<T>) {}
  Field make() const { return Field{std::string(name_), format_(value_)}; }

 private:
  template <class T>
  static std::string format_value(const void* value) {
    return fmt::format("{}", *static_cast<const T*>(value));
  }
  std::string_view name_;
  const void* value_;
  std::string (*format_)(const void*);
};

template <class T>
FieldArg field(std::string_view name, const T& value) {
  return FieldArg(name, value);
}

// The fields of a call, made into text.
std::vector<Field> make_fields(std::initializer_list<FieldArg> fields);

// Receives every event that passed the filter; installed once per process.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     std::span<const Field> fields) = 0;
};

// Installs the process-wide sink. Returns false (and keeps the old one) when one is installed already.
bool install_sink(std::unique_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<FieldArg> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<FieldArg> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<FieldArg> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<FieldArg> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<FieldArg> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<FieldArg> fields = {}) {
  write(Level::Trace, target, message, fields);
}

}  // namespace atb::log
