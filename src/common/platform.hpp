#pragma once
// The few operating-system services the program needs, in one place:
// environment, known folders, process id, randomness, file replacement.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace atb::platform {

// Absent when unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);
// Absent when unset, not valid UTF-8, or blank.
std::optional<std::string> env_var_nonblank(const char* name);

// $LOCALAPPDATA, else $XDG_DATA_HOME when absolute, else ~/.local/share
// (none without a usable home folder).
std::optional<std::filesystem::path> local_app_data_dir();

// A folder named by an environment variable: none when unset or empty; an
// error when relative, as anything put under it would land in whatever folder
// the program happens to run in.
Result<std::optional<std::filesystem::path>> folder_from_env(const char* name);
// The user's home folder, $HOME, by the rule above. Every reader of the home
// folder goes through here.
Result<std::optional<std::filesystem::path>> home_folder();
// The same, with a relative $HOME taken as none (for callers that can do
// without a home folder and have nowhere to report it).
std::optional<std::filesystem::path> home_dir();

uint32_t process_id();

// Bytes from the operating system's random source.
void random_bytes(void* out, size_t len);
// 32 lower-case hex digits of a random version-4 UUID, no hyphens.
std::string random_uuid_hex();
// The hyphenated form of a random version-4 UUID.
std::string random_uuid();

// Creates the folder and its missing parents, each new one 0700; folders
// already there keep their mode.
Result<void> create_private_directories(const std::filesystem::path& dir);

// The whole content of a plain file; a folder or other non-file is an error,
// never an exception.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// The file a chain of symbolic links ends at (the path itself when it is no
// link); the target need not exist.
std::filesystem::path final_link_target(const std::filesystem::path& path);

// Writes `contents` to a temporary file beside `path`, syncs it and renames
// it over `path`.
Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view contents);
// The same with the file's mode: an existing file keeps its own, a new one gets `new_file_mode`.
Result<void> replace_file_keeping_mode(const std::filesystem::path& path, std::string_view contents,
                                       unsigned new_file_mode);
// With `mode` set, the new file gets exactly that mode.
Result<void> replace_file_with_mode(const std::filesystem::path& path, std::string_view contents,
                                    std::optional<unsigned> mode);

// False for text holding "/", "\" or NUL, and for "..".
bool is_plain_path_component(std::string_view name);

// Opens a file the program writes to in a folder others may have prepared,
// close-on-exec, write-only, created with `new_file_mode` when missing. A
// final symbolic link is never followed and anything but a regular file (a
// FIFO, a device, a folder) is refused, so no write lands outside.
// Never truncates: a file replaced whole goes through replace_file_*.
struct WriteOpen {
  bool append = false;
  unsigned new_file_mode = 0600;
  // When given, receives the file's size at the open (from the check the
  // open makes anyway, so a caller that appends needs no call of its own).
  std::size_t* size = nullptr;
};
// The descriptor (the caller's to close), or an error naming the path.
Result<int> open_regular_for_writing(const std::filesystem::path& path, WriteOpen how);

// Path of the running executable, when the system reports it.
std::optional<std::string> current_executable_path();

// Ignore SIGPIPE so writes to closed pipes fail with EPIPE.
void ignore_sigpipe();

// Opens /dev/null on each of the descriptors 0-2 that is closed, so no file
// the process opens later (a log, a socket) takes the place of a standard
// stream and receives what was meant for it.
void keep_standard_descriptors_open();

// Whether `pid` is a running process (a zombie is not). With `started_by`
// (Unix seconds), a process that started after it (within the clock's
// rounding) is another one that got the id later, and counts as not running.
bool process_running(uint32_t pid, std::optional<uint64_t> started_by = std::nullopt);

// When a running process started, in clock ticks after boot: with its id,
// it names that one process (an id given again later shows another time).
// None once it has ended (a zombie has) or cannot be read.
std::optional<uint64_t> process_start_ticks(uint32_t pid);
// The parent of a running process; none once it has ended.
std::optional<uint32_t> process_parent(uint32_t pid);

}  // namespace atb::platform
