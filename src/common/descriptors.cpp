/*
 * Budgets the process's open descriptors between workers and API clients. The raise stores the
 * earlier soft limit, which start_child's preparation reads back for the child, so it has to run
 * before children start. The worker checks combine the limit in force, a count from /proc/self/fd
 * and the atomic client counter; client connections are subtracted because the reserve already
 * covers them.
 */
#include "common/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace atb::descriptors {

namespace {

// Counts as "no bound" where a limit is infinite.
constexpr std::size_t kUnbounded = std::size_t{1} << 30;

std::atomic<std::size_t> inherited_soft{0};  // 0: nothing raised
std::atomic<std::size_t> api_open{0};

// Capping at 2^30 leaves headroom for the sums built on a limit.
std::size_t as_count(rlim_t value) {
  if (value == RLIM_INFINITY || value > kUnbounded) return kUnbounded;
  return static_cast<std::size_t>(value);
}

std::string emfile_text() {
  return std::string(std::strerror(EMFILE)) + " (os error " + std::to_string(EMFILE) + ")";
}

}  // namespace

OpenFileLimit raise_open_file_limit() {
  OpenFileLimit out;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return out;
  out.soft_before = out.soft = as_count(limit.rlim_cur);
  out.hard = as_count(limit.rlim_max);
  if (limit.rlim_cur == limit.rlim_max) return out;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return out;
  // Stored only once setrlimit has succeeded; otherwise 0 stays and children simply inherit the
  // limit.
  inherited_soft.store(out.soft_before);
  out.soft = out.hard;
  return out;
}

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kUnbounded;
  return as_count(limit.rlim_cur);
}

std::optional<std::size_t> inherited_soft_limit() {
  const std::size_t value = inherited_soft.load();
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<std::size_t> count_open() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::size_t count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the listing's own
}

// A limit of 1024 reserves 128, so 112 connections; the floor of 32 keeps the cap's subtraction
// from wrapping.
std::size_t api_reserve(std::size_t limit) {
  return std::clamp<std::size_t>(limit / 8, 2 * kReserveMargin, 1024);
}

std::size_t api_connection_cap(std::size_t limit) {
  return api_reserve(limit) - kReserveMargin;
}

void api_connection_opened() {
  api_open.fetch_add(1);
}
void api_connection_closed() {
  api_open.fetch_sub(1);
}
std::size_t api_connections() {
  return api_open.load();
}

std::optional<std::string> worker_start_refusal(std::size_t pending) {
  const std::size_t limit = open_file_limit();
  const std::size_t reserve = api_reserve(limit);
  // errno still comes from opendir here; a failure other than descriptor exhaustion lets the start
  // go ahead.
  auto open = count_open();
  // The listing itself needs a descriptor: none free at all.
  if (!open && errno != EMFILE && errno != ENFILE) return std::nullopt;
  std::size_t others = 0;
  if (open) {
    // Counter and listing are read at different moments, so min keeps the unsigned subtraction
    // from wrapping.
    const std::size_t clients = std::min(api_connections(), *open);
    others = *open - clients;
    if (others + kWorkerStartPeak + kPerWorker * pending + reserve <= limit) return std::nullopt;
  }
  std::string text = "the open-file limit (" + std::to_string(limit) + ") leaves no room for another agent";
  if (open)
    text += ": " + std::to_string(*open) + " descriptors open, " + std::to_string(reserve) +
            " kept for API clients";
  return text;
}

std::size_t workers_allowed() {
  const std::size_t limit = open_file_limit();
  const std::size_t reserve = api_reserve(limit);
  auto open = count_open();
  if (!open) return 0;
  const std::size_t others = *open - std::min(api_connections(), *open);
  // Only the last start needs its peak, hence one kPerWorker less: limit 1024 with 20 others gives
  // used 152 and 218 workers.
  const std::size_t used = others + reserve + kWorkerStartPeak - kPerWorker;
  if (used >= limit) return 0;
  return (limit - used) / kPerWorker;
}

std::string with_limit_named(const std::string& error_text) {
  // Matches on the exact wording os_error_text produces, so both formats must change together.
  if (error_text.find(emfile_text()) == std::string::npos) return error_text;
  return error_text + "; the open-file limit is " + std::to_string(open_file_limit());
}

}  // namespace atb::descriptors
