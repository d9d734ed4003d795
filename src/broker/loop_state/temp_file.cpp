/*
 * Replaces a file by filling a new temporary file beside it and renaming that over the target, so
 * another process opening the target meets the old content or the finished new one.
 * write_via_temp_file draws names from temp_file_name until one is free, writes, then renames. A
 * failure is returned with the step it happened in, from which the caller builds its own message.
 */
#include "broker/loop_state/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "common/platform.hpp"

namespace atb::runtime {

namespace {
Error os_error(int err) {
  return Error(std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) +
               ")");
}
}  // namespace

std::string temp_file_name() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  platform::random_bytes(bytes, sizeof bytes);
  std::string name = ".tmp";
  // Maps a byte to one of 62 characters: 200 % 62 is 14, which gives 'O'.
  for (unsigned char b : bytes) name.push_back(kChars[b % 62]);
  return name;
}

std::optional<TempWriteError> write_via_temp_file(const std::filesystem::path& target,
                                                  std::string_view contents) {
  if (!target.has_parent_path()) return TempWriteError{TempWriteStep::NoParent, Error("no parent folder")};
  auto dir = target.parent_path();
  std::filesystem::path tmp;
  int fd = -1;
  // O_EXCL refuses a name already in use, and only that refusal earns another draw, up to 16 in
  // all.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / temp_file_name();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return TempWriteError{TempWriteStep::Create, os_error(errno)};
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    // A signal before any byte was written: the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so EIO stands in for it.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return TempWriteError{TempWriteStep::Write, os_error(err)};
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    // Kept before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return TempWriteError{TempWriteStep::Rename, os_error(err)};
  }
  return std::nullopt;
}

}  // namespace atb::runtime
