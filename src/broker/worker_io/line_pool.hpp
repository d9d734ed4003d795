#pragma once
// Emptied frame lines handed back by the writer, so that a producer reuses
// their room instead of allocating what the writer thread would then free.
// A line allocated on one thread and freed on another costs more than
// encoding it.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace atb::worker_io {

class LinePool {
 public:
  // Moves up to `count` spare (empty) strings into `out`.
  void take_some(std::vector<std::string>& out, size_t count);
  // Keeps the lines' room for later, up to a bound; `lines` is left empty.
  void give_back(std::vector<std::string>& lines);

 private:
  static constexpr size_t kMaxSpare = 2048;
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

}  // namespace atb::worker_io
