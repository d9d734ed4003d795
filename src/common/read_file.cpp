/*
 * Reads a whole file through one descriptor: the kind check, the size check and the reads all
 * concern the file that was opened, so replacing the path midway does not change what is read. A
 * missing file is an empty optional, other failures are error text.
 */
#include "common/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace atb::platform {

namespace {

Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

namespace {

std::string not_regular_text(mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a folder"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a plain file";
  return fmt::format("it is {}, not a regular file", kind);
}

std::string too_large_text(std::size_t max_bytes) {
  return fmt::format("it is larger than {} bytes, the bound for this file", max_bytes);
}

}  // namespace

Result<std::optional<std::string>> read_outside_file(const std::filesystem::path& path, ReadOpen how) {
  // Non-blocking: a FIFO in the file's place opens at once and is refused
  // below, instead of holding the program until a writer comes.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!how.follow_link) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // Saved first, because the lstat and stat calls below may overwrite errno.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
    struct stat st {};
    // ELOOP can also come from a cycle of links among the parent folders, so lstat confirms that
    // the last component itself is a link.
    if (err == ELOOP && !how.follow_link && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Error("it is a symbolic link, which is not followed here");
    // Opening a socket fails with ENXIO and leaves no descriptor to inspect, so the kind is taken
    // from the path.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0) return Error(not_regular_text(st.st_mode));
    return os_error(err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(not_regular_text(st.st_mode));
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > how.max_bytes) {
    ::close(fd);
    return Error(too_large_text(how.max_bytes));
  }
  std::string out;
  // The size is only a first guess; the end is known when read returns 0. With a bound of 100 and
  // a file of 100 bytes, the first read can fill the buffer, which then grows to 101: a read of 0
  // ends the loop, one more byte makes `have` 101 and is refused.
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    // One byte more than the bound, in case the file grew since its size was taken.
    if (out.size() < have + 1) out.resize(std::min(how.max_bytes + 1, std::max<std::size_t>(have * 2, have + 8192)));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > how.max_bytes) {
      ::close(fd);
      return Error(too_large_text(how.max_bytes));
    }
  }
  ::close(fd);
  out.resize(have);
  return std::optional<std::string>(std::move(out));
}

}  // namespace atb::platform
