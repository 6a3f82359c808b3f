#pragma once

#include <csignal>
#include <functional>
#include <pthread.h>
#include <thread>

namespace quenlox {

// While it lives, SIGINT, SIGTERM and SIGHUP no longer end the process: the first of them goes to `on_first`, on a
// thread of its own, and a second one ends the process at once. Signals that the process ignores stay ignored.
// After the first, and for as long as `keep_waking` holds, the thread that made the watch is sent SIGURG every few
// milliseconds (its handler does nothing and restarts no call), so that a read or write it is blocked in returns.
// Made on the main thread before any other thread starts, so that every later thread inherits the blocked signals.
// When it cannot be set up, the signals keep their default action.
class SignalWatch {
 public:
  SignalWatch(std::function<void(int)> on_first, std::function<bool()> keep_waking);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void watch();
  void release();

  std::function<void(int)> on_first_;
  std::function<bool()> keep_waking_;
  pthread_t owner_;
  sigset_t watched_{};
  sigset_t previous_mask_{};
  struct sigaction previous_wake_ {};
  bool blocked_ = false;
  bool wake_installed_ = false;
  int signal_fd_ = -1;
  int end_fd_ = -1;  // an eventfd that ends the watch
  std::thread watcher_;
};

}  // namespace quenlox
