#pragma once
// Output chunks that are already waiting, taken together: an owner whose loop
// fell behind reads them as one text, as if the terminal had been read in one
// larger piece, so its text readers pass over the output once instead of
// re-scanning their buffers for every few bytes.

#include <cstddef>
#include <optional>
#include <string>

#include "broker/terminal/channel.hpp"

namespace atb::terminal {

// Output read in one pass at most, give or take the last chunk taken.
inline constexpr size_t kOutputBatchBytes = 4096;

// Appends the chunks waiting on `output` to `batch` while it holds fewer than
// `limit` bytes. Never waits; a closed channel is left for the next receive to report.
inline void take_waiting_output(const Receiver<std::string>& output, std::string& batch,
                                size_t limit = kOutputBatchBytes) {
  while (batch.size() < limit) {
    std::optional<std::string> more;
    if (output.try_recv(more) != RecvStatus::Item) break;
    batch += *more;
  }
}

}  // namespace atb::terminal
