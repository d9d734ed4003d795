#include "broker/loop_state/runtime_paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::runtime {

namespace fs = std::filesystem;

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Error os_error(int err) {
  return Error(std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) +
               ")");
}

// The default folder, project/.orlimbe/trellan, made one level at a time.
// The project may come from others (a cloned repository carries links): a
// link in place of either folder would take the key, the state and the
// worker logs somewhere else, so it is refused rather than followed. A
// `.orlimbe` made here gets a `.gitignore` of "*", so that committing the
// whole project never takes the broker's files along.
Result<void> make_default_runtime_dir(const fs::path& project_dir) {
  const fs::path top = project_dir / ".orlimbe";
  ATB_TRY_VOID(platform::create_private_directories(project_dir));
  for (const fs::path& dir : {top, top / "trellan"}) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
      if (dir == top) {
        auto ignored = platform::replace_file_with_mode(top / ".gitignore", "*\n", 0600);
        if (!ignored.ok()) return ignored;
      }
      continue;
    }
    int err = errno;
    if (err != EEXIST) return os_error(err);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return os_error(errno);
    if (S_ISLNK(st.st_mode))
      return Error(dir.string() + " is a symbolic link, which is not followed for the runtime folder");
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  }
  return ok();
}

}  // namespace

std::string sanitize_runtime_name(std::string_view name) {
  std::string out;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t start = pos;
    char32_t c = unicode::next_char(name, pos);
    if (unicode::is_alphanumeric(c) && c != U'\uFFFD') {
      out.append(name.substr(start, pos - start));
    } else {
      out.push_back('-');
    }
  }
  return out;
}

fs::path continuity_dir(const fs::path& state_path) {
  return state_path.parent_path() / "continuity";
}

Result<RuntimePaths> persistent_runtime_paths(const fs::path& project_dir, std::string_view name,
                                              const std::optional<fs::path>& state_dir) {
  fs::path dir = state_dir ? *state_dir : project_dir / ".orlimbe" / "trellan";
  // A folder the user names is the user's choice, links and all.
  auto made = state_dir ? platform::create_private_directories(dir) : make_default_runtime_dir(project_dir);
  if (!made.ok()) return std::move(made).error().context("failed to create runtime dir " + dir.string());
  std::string safe = sanitize_runtime_name(name);
  fs::path lock_path = dir / ("broker-" + safe + ".lock");
  // The lock is only held, never written: nothing to truncate.
  auto opened = platform::open_regular_for_writing(lock_path, {});
  if (!opened.ok())
    return std::move(opened).error().context("failed to create lock file " + lock_path.string());
  int fd = *opened;
  LockFile lock(fd);
  // A second broker on the same folder and name would overwrite this one's files.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK)
      return Error("another broker instance is already running in this directory (" + dir.string() + ")");
    return os_error(err).context("failed to create lock file " + lock_path.string());
  }
  RuntimePaths paths;
  paths.lock_file = std::move(lock);
  paths.state_path = dir / ("state-" + safe + ".json");
  paths.pending_path = dir / ("pending-" + safe + ".json");
  paths.persist = true;
  return paths;
}

Result<RuntimePaths> ephemeral_runtime_paths(std::string_view name) {
  std::string safe = sanitize_runtime_name(name);
  if (safe.empty()) safe = "broker";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) {
    // A TMPDIR that is not a folder fails below, with the folder named.
    auto env = platform::env_var("TMPDIR");
    tmp = env && !env->empty() ? fs::path(*env) : fs::path("/tmp");
  }
  fs::path dir = tmp / ("agent-trellan-ephemeral-" + std::to_string(platform::process_id()) + "-" + safe +
                        "-" + platform::random_uuid_hex());
  Result<void> made = ok();
  if (dir.has_parent_path()) made = platform::create_private_directories(dir.parent_path());
  // Exclusive: a folder someone else prepared under that name is never adopted.
  if (made.ok() && ::mkdir(dir.c_str(), 0700) != 0) made = os_error(errno);
  if (!made.ok())
    return std::move(made).error().context("failed to create ephemeral temp dir " + dir.string());
  RuntimePaths paths;
  paths.state_path = dir / "state.json";
  paths.pending_path = dir / "pending.json";
  paths.persist = false;
  return paths;
}

}  // namespace atb::runtime
