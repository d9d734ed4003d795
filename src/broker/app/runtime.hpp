#pragma once
// The process's asynchronous runtime: one io_context run by a pool of threads.

#include <cstddef>
#include <memory>
#include <optional>

#include "common/error.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace atb::app {

class Runtime {
 public:
  // One thread per processor unless `threads` is given; with 0, work posted
  // to the context never runs. Fails when a thread can't be started.
  static Result<std::unique_ptr<Runtime>> build(std::optional<size_t> threads = std::nullopt);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  size_t thread_count() const;
  // Stops the scheduler and joins its threads; work still queued is abandoned.
  void shutdown();

 private:
  Runtime();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The runtime of this process; set by the process entry while the main task runs.
Runtime& current_runtime();
void set_current_runtime(Runtime* runtime);

}  // namespace atb::app
