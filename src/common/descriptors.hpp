#pragma once
// The program's budget of open descriptors. At start the broker raises its
// soft limit to the hard one; children get the soft limit back that the
// program was started with. Agents are started only while the descriptors
// they need leave a reserve for the local API's own clients, so a full team
// never locks a good client out.
//
// Process-wide; the counters are atomics, the limits are set once at start.

#include <cstddef>
#include <optional>
#include <string>

namespace atb::descriptors {

struct OpenFileLimit {
  std::size_t soft_before = 0;  // as the program was started
  std::size_t soft = 0;         // in force now
  std::size_t hard = 0;
};

// Raises the soft limit on open descriptors to the hard limit (a limit
// without bound counts as very large) and remembers the one found.
OpenFileLimit raise_open_file_limit();
// The soft limit in force.
std::size_t open_file_limit();
// The soft limit the program was started with, for a child to get back;
// none when nothing was raised.
std::optional<std::size_t> inherited_soft_limit();

// Descriptors open in this process now (/proc/self/fd); none when unknown.
std::optional<std::size_t> count_open();

// Kept for the local API's clients: an eighth of the limit, 32 to 1024.
std::size_t api_reserve(std::size_t limit);
// Client connections the API holds at most: its reserve less a margin for
// the broker's own short uses (service calls, temporary files, helpers).
std::size_t api_connection_cap(std::size_t limit);
inline constexpr std::size_t kReserveMargin = 16;

// What each worker holds in the broker while it runs (its three pipes, and
// its log file while output comes), and what its start holds at its peak
// (both ends of the pipes and the start's report pipe).
inline constexpr std::size_t kPerWorker = 4;
inline constexpr std::size_t kWorkerStartPeak = 8;

// Client connections of the local API open now (its server counts them).
void api_connection_opened();
void api_connection_closed();
std::size_t api_connections();

// Why another worker may not start now, or none: the descriptors it needs,
// and those of `pending` other starts still being prepared, must leave the
// API's reserve free.
std::optional<std::string> worker_start_refusal(std::size_t pending = 0);
// How many workers fit beside what is open now.
std::size_t workers_allowed();
// "Too many open files (os error 24)" with the limit named.
std::string with_limit_named(const std::string& error_text);

}  // namespace atb::descriptors
