/*
 * Passes log events to one process-wide sink, held in an atomic pointer that starts null and is
 * set at most once.
 */
#include "common/log.hpp"

#include <atomic>

namespace atb::log {

namespace {
// Set once and never released: log calls from any thread may race with exit.
std::atomic<Sink*> g_sink{nullptr};
}  // namespace

bool install_sink(std::unique_ptr<Sink> sink) {
  Sink* expected = nullptr;
  // The exchange succeeds only while the pointer is null, so one of several racing callers wins; a
  // losing sink is still owned by its unique_ptr and is destroyed on return.
  if (!g_sink.compare_exchange_strong(expected, sink.get())) return false;
  sink.release();
  return true;
}

bool enabled(Level level, std::string_view target) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

std::vector<Field> make_fields(std::initializer_list<FieldArg> fields) {
  std::vector<Field> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(f.make());
  return out;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<FieldArg> fields) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  // The filter runs before make_fields, so a dropped event formats no values.
  if (sink == nullptr || !sink->enabled(level, target)) return;
  const auto made = make_fields(fields);
  sink->write(level, target, message, made);
}

}  // namespace atb::log
