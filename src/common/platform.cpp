/*
 * Wraps the Linux calls behind environment lookups, random ids, file replacement and process
 * queries. The replace functions all end in replace_file_with_mode, which fills a temporary file
 * and renames it into place. The process queries share read_stat, which parses /proc/PID/stat anew
 * on each call. Most failures come back as an Error or an empty optional, but random_bytes aborts
 * the process.
 */
#include "common/platform.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/file_bounds.hpp"
#include "common/read_file.hpp"
#include "common/unicode.hpp"

namespace atb::platform {

namespace {

Error os_error(int err) {
  // Takes the code as an argument so callers can save errno before other calls change it; ENOENT
  // reads "No such file or directory (os error 2)".
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> env_var_nonblank(const char* name) {
  auto value = env_var(name);
  if (!value || unicode::is_blank(*value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (const char* value = std::getenv("LOCALAPPDATA"); value != nullptr && *value != '\0')
    return std::filesystem::path(value);
  // The XDG rule: a relative value is ignored, as if unset.
  if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr && *value == '/')
    return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

Result<std::optional<std::filesystem::path>> folder_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::optional<std::filesystem::path>{};
  std::filesystem::path folder(value);
  if (!folder.is_absolute())
    return Error(fmt::format("{} must be an absolute path, not \"{}\"", name,
                             unicode::decode_utf8_lossy(value)));
  return std::optional<std::filesystem::path>(std::move(folder));
}

Result<std::optional<std::filesystem::path>> home_folder() {
  return folder_from_env("HOME");
}

std::optional<std::filesystem::path> home_dir() {
  auto home = home_folder();
  // The error for a relative $HOME is dropped here; callers that must report it use home_folder
  // instead.
  if (!home.ok()) return std::nullopt;
  return *home;
}

uint32_t process_id() {
  return static_cast<uint32_t>(::getpid());
}

void random_bytes(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from wherever the last call stopped.
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness means no safe keys: never go on without it
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::string random_uuid_hex() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  // Puts the version, 4, in the high four bits and keeps the random low ones: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to the UUID variant 10, so this byte's first digit is 8, 9, a or b: 0xFF
  // becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string random_uuid() {
  std::string hex = random_uuid_hex();
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12, starting at offsets 0, 8, 12, 16 and 20.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view contents) {
  // With no mode given, the new file keeps the 0600 its temporary file was created with, whatever
  // mode the old one had.
  return replace_file_with_mode(path, contents, std::nullopt);
}

Result<void> replace_file_keeping_mode(const std::filesystem::path& path, std::string_view contents,
                                       unsigned new_file_mode) {
  struct stat st {};
  unsigned mode = new_file_mode;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644. If stat fails, new_file_mode stands.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return replace_file_with_mode(path, contents, mode);
}

Result<void> create_private_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok();
  // The recursion climbs until it meets an existing folder. The second test stops it at the root,
  // whose parent_path is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_private_directories(dir.parent_path());
    if (!parent.ok()) return parent;
  }
  // EEXIST is accepted because another process may have made the folder meanwhile, or because
  // "a/b/" has "a/b" as its parent, which the recursion has just created. The check that follows
  // rejects a non-folder under that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  if (!std::filesystem::is_directory(dir, ec)) return os_error(ENOTDIR);
  return ok();
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  // The one reader's rules, for the small files of the user's home.
  auto read = read_outside_file(path, {file_bounds::kSmallFile});
  if (!read.ok()) return std::move(read).error();
  // An empty optional inside a successful result becomes ENOENT, so the caller has a single
  // failure path to handle.
  if (!*read) return os_error(ENOENT);
  return std::move(**read);
}

std::filesystem::path final_link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  // The system's own bound on a chain of links; a loop stops there.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A missing path is not a symlink either, so the target of a dangling link is returned as it
    // stands.
    if (!std::filesystem::is_symlink(at, ec)) break;
    auto next = std::filesystem::read_symlink(at, ec);
    if (ec) break;
    // A relative target counts from the link's own folder: /a/link pointing to "b" leads to /a/b.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

Result<void> replace_file_with_mode(const std::filesystem::path& path, std::string_view contents,
                                    std::optional<unsigned> mode) {
  // The temporary file sits in the same folder because rename cannot move a file across
  // filesystems.
  auto tmp = path;
  tmp += fmt::format(".tmp.{}.{}", process_id(), random_uuid_hex().substr(0, 8));
  // A fresh name of our own: a file or link already under it is never used.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("failed to create {}: {}", tmp.string(), std::strerror(errno)));
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(fmt::format("failed to write {}: {}", tmp.string(), std::strerror(err)));
    }
    // A short write is no error; the loop goes on with the remaining bytes.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // fchmod ignores the umask, unlike the mode given to open. Doing it before the rename means the
  // file appears under its final name with its mode already applied.
  if (mode) ::fchmod(fd, static_cast<mode_t>(*mode));
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(fmt::format("failed to sync {}: {}", tmp.string(), std::strerror(err)));
  }
  // rename swaps the name in one step, so a reader opening path finds either the old contents or
  // the complete new ones. A symbolic link at path is itself replaced, not its target; resolve it
  // with final_link_target first if it must stay.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(fmt::format("failed to replace {}: {}", path.string(), std::strerror(err)));
  }
  return ok();
}

Result<int> open_regular_for_writing(const std::filesystem::path& path, WriteOpen how) {
  // Non-blocking only for the open itself: a FIFO in the file's place must
  // not hold the program until someone reads it.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (how.append) flags |= O_APPEND;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(how.new_file_mode));
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    // ELOOP can also come from a loop among the parent folders, so lstat confirms that the last
    // component is the link before the message says so.
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Error(fmt::format("refusing to write {}: it is a symbolic link", path.string()));
    // ENXIO is what a non-blocking write-only open gives for a FIFO without a reader; EISDIR means
    // a folder.
    if (err == ENXIO || err == EISDIR)
      return Error(fmt::format("refusing to write {}: it is not a regular file", path.string()));
    return os_error(err).context(fmt::format("failed to open {}", path.string()));
  }
  struct stat st {};
  // A FIFO that has a reader, or a device, can open without error, so the type is checked as well.
  // Asking the descriptor rather than the path means the answer concerns the very file that was
  // opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("refusing to write {}: it is not a regular file", path.string()));
  }
  if (how.size) *how.size = static_cast<std::size_t>(st.st_size);
  // F_SETFL sets only the status flags: these are all of ours that it knows.
  ::fcntl(fd, F_SETFL, how.append ? O_APPEND : 0);
  return fd;
}

std::optional<std::string> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto text = path.string();
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

void ignore_sigpipe() {
  // This holds for the whole process, and an ignored signal stays ignored across exec, so started
  // programs inherit it unless it is reset.
  std::signal(SIGPIPE, SIG_IGN);
}

void keep_standard_descriptors_open() {
  // Ascending order matters: with 0 and 2 closed, open returns 0 first, and by the time 2 is tried
  // both lower numbers are taken.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one. Read-only, so a write to a
    // stream that was closed still fails as it would have.
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace atb::platform

namespace atb::platform {

bool is_plain_path_component(std::string_view name) {
  if (name == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

// When the system booted, in Unix seconds, from /proc/stat.
std::optional<uint64_t> boot_time() {
  std::ifstream in("/proc/stat");
  std::string line;
  // rfind at position 0 is a prefix test, and the number begins at offset 6, just after "btime ".
  while (std::getline(in, line))
    if (line.rfind("btime ", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return std::nullopt;
}

}  // namespace

namespace {

// The state (field 3), the parent (field 4) and the start time in clock
// ticks after boot (field 22) of /proc/PID/stat; none once the process is gone.
struct StatFields {
  std::string state;
  std::string parent;
  std::string start_ticks;
};

std::optional<StatFields> read_stat(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the command's closing parenthesis, as the command may hold any byte.
  auto close = stat.rfind(')');
  // A file that could not be opened leaves the string empty, so a vanished process ends here as
  // well.
  if (close == std::string::npos) return std::nullopt;
  // For "12 (a) b) S 1 ..." the last parenthesis leaves " S 1 ...", so the next two words read are
  // fields 3 and 4.
  std::istringstream rest(stat.substr(close + 1));
  StatFields fields;
  rest >> fields.state >> fields.parent;
  if (fields.state.empty()) return std::nullopt;
  std::string field;
  // Each pass overwrites field, so after the pass with i = 22 it holds field 22, the start time.
  for (int i = 5; i <= 22 && rest >> field; ++i) {
  }
  fields.start_ticks = field;
  return fields;
}

bool ended(const StatFields& fields) {
  // Z is a zombie, which has exited but has not been reaped by its parent; X is a dead process.
  return fields.state == "Z" || fields.state == "X";
}

}  // namespace

bool process_running(uint32_t pid, std::optional<uint64_t> started_by) {
  auto fields = read_stat(pid);
  if (!fields || ended(*fields)) return false;
  if (!started_by) return true;
  auto boot = boot_time();
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (fields->start_ticks.empty() || !boot || ticks <= 0) return true;  // cannot tell: keep it
  // Ticks become whole seconds: boot at 1000 with 250 ticks at 100 per second gives 1002. The
  // guard above has already ruled out a zero divisor.
  uint64_t started =
      *boot + std::strtoull(fields->start_ticks.c_str(), nullptr, 10) / static_cast<uint64_t>(ticks);
  // Allows two seconds for rounding: with started_by 1000, a start at 1002 still counts as the
  // same process and 1003 does not.
  return started <= *started_by + 2;
}

std::optional<uint64_t> process_start_ticks(uint32_t pid) {
  auto fields = read_stat(pid);
  if (!fields || ended(*fields) || fields->start_ticks.empty()) return std::nullopt;
  return std::strtoull(fields->start_ticks.c_str(), nullptr, 10);
}

std::optional<uint32_t> process_parent(uint32_t pid) {
  auto fields = read_stat(pid);
  if (!fields || ended(*fields) || fields->parent.empty()) return std::nullopt;
  // A process with no parent visible in its PID namespace, such as process 1, yields 0 rather than
  // an empty optional.
  return static_cast<uint32_t>(std::strtoul(fields->parent.c_str(), nullptr, 10));
}

}  // namespace atb::platform
