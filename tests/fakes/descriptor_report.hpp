#pragma once
// What a fake program was handed: one JSON line with the descriptors open in
// it and in its parent (the worker that started it), each with what it names
// ("socket:[123]", "pipe:[45]", "/dev/pts/3", a file path).

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/json_text.hpp"

namespace atb_test {

// {"3":"socket:[1]",...} of /proc/<pid>/fd, without the descriptor the listing itself uses.
inline std::string descriptor_table(const std::string& pid) {
  std::string folder = "/proc/" + pid + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return "null";
  const bool own = pid == std::to_string(::getpid());
  std::string out = "{";
  bool first = true;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (own && std::atoi(name.c_str()) == ::dirfd(dir)) continue;
    char target[4096];
    ssize_t n = ::readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
    std::string what = n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
    out += (first ? "" : ",") + json_text(name) + ":" + json_text(what);
    first = false;
  }
  ::closedir(dir);
  return out + "}";
}

// Appends {"pid":N,"self":{...},"parent_pid":P,"parent":{...}} to the file
// named by FAKE_FD_LOG, when set.
inline void report_descriptors() {
  const char* path = std::getenv("FAKE_FD_LOG");
  if (!path || !*path) return;
  std::string self = descriptor_table(std::to_string(::getpid()));
  std::string parent_pid = std::to_string(::getppid());
  std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"self\":" + self +
                     ",\"parent_pid\":" + parent_pid + ",\"parent\":" + descriptor_table(parent_pid) + "}\n";
  if (FILE* f = std::fopen(path, "ae")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

}  // namespace atb_test
