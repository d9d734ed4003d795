#pragma once
// A small watcher process that ends a child's whole process group when the
// process that started it dies (even by SIGKILL): SIGTERM, then SIGKILL once
// the grace has passed. The parent-death signal reaches only the direct
// child; the programs it started would outlive us. The watcher leads a
// process group of its own, so a kill of its starter's group spares it.

#include <sys/types.h>

#include <chrono>

namespace atb::child {

class GroupGuard {
 public:
  GroupGuard() = default;
  static constexpr std::chrono::milliseconds kDefaultGrace{1000};
  // Starts the watcher for `group`; an unstarted guard when fork fails.
  static GroupGuard start(pid_t group, std::chrono::milliseconds grace = kDefaultGrace);
  // Starts the watcher before the child exists (a fork made later, beside
  // running threads, can hold up a terminal just started); `watch` names it.
  static GroupGuard start_unnamed(std::chrono::milliseconds grace = kDefaultGrace);
  void watch(pid_t group);
  ~GroupGuard() { dismiss(); }
  GroupGuard(GroupGuard&& other) noexcept;
  GroupGuard& operator=(GroupGuard&& other) noexcept;
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;

  // Ends the watcher without touching the group, and reaps it.
  void dismiss();
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;  // write end; its closing without a byte means we died
  bool named_ = false;
};

}  // namespace atb::child
