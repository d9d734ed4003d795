/*
 * Keeps emptied strings on a mutex-guarded stack, from which take_some takes the last given back
 * first.
 */
#include "broker/worker_io/line_pool.hpp"

namespace atb::worker_io {

void LinePool::take_some(std::vector<std::string>& out, size_t count) {
  std::lock_guard lock(mutex_);
  while (count-- > 0 && !spare_.empty()) {
    out.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
}

void LinePool::give_back(std::vector<std::string>& lines) {
  {
    std::lock_guard lock(mutex_);
    for (auto& line : lines) {
      if (spare_.size() >= kMaxSpare) break;
      line.clear();
      spare_.push_back(std::move(line));
    }
  }
  // Lines past the bound are freed here, after the lock is released.
  lines.clear();
}

}  // namespace atb::worker_io
