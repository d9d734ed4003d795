#pragma once
// The broker's message history: one entry per message it delivered or sent,
// read by the threads view. Bounded by number and by the bytes of the
// entries' texts.

#include <cstddef>
#include <deque>

#include <nlohmann/json.hpp>

namespace atb::runtime {

inline constexpr std::size_t kMessageHistoryLimit = 1000;
// The most message text ("text" members) the history keeps at once; the
// newest entry stays whatever its size. A burst of large messages pushes
// the oldest out instead of keeping them after they were delivered.
inline constexpr std::size_t kMessageHistoryByteLimit = 4 * 1024 * 1024;

// The broker's message history, oldest first, with the text bytes it holds.
class MessageHistory {
 public:
  using const_iterator = std::deque<nlohmann::json>::const_iterator;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const nlohmann::json& front() const { return entries_.front(); }
  const nlohmann::json& back() const { return entries_.back(); }
  std::size_t text_bytes() const { return text_bytes_; }

  // Appends `value`, first dropping the oldest beyond `count` entries or `bytes` of text.
  void push(nlohmann::json value, std::size_t count = kMessageHistoryLimit,
            std::size_t bytes = kMessageHistoryByteLimit);

 private:
  std::deque<nlohmann::json> entries_;
  std::size_t text_bytes_ = 0;
};

}  // namespace atb::runtime
