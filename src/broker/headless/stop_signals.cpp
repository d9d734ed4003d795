/*
 * Passes stop signals from a handler to an ordinary callback: the handler writes the signal number
 * into a pipe, and a detached thread reads it and runs the callback. install_stop_signals has to
 * come before arming, since arming without the pipe leaves the default action in force.
 */
#include "broker/headless/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace atb::headless {

namespace {

volatile sig_atomic_t g_armed = 0;
int g_pipe[2] = {-1, -1};
std::mutex g_mutex;
std::function<void(int)> g_on_stop;

void on_signal(int sig) {
  if (!g_armed) {
    // The signal is blocked while this runs; it ends the process on return.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void watch() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Held during the callback, so once disarm returns no callback is still running. The callback
    // itself must not arm or disarm, or it would deadlock.
    std::lock_guard lock(g_mutex);
    if (g_on_stop) g_on_stop(byte);
  }
}

}  // namespace

void install_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread(watch).detach();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  });
}

void arm_stop_signals(std::function<void(int)> on_stop) {
  std::lock_guard lock(g_mutex);
  g_on_stop = std::move(on_stop);
  g_armed = g_pipe[1] >= 0 ? 1 : 0;
}

void disarm_stop_signals() {
  std::lock_guard lock(g_mutex);
  g_armed = 0;
  g_on_stop = nullptr;
}

}  // namespace atb::headless
