#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace quenlox {

// While it lives, SIGINT, SIGTERM and SIGHUP no longer end the process: the first of them goes to `on_first`, on a
// thread of its own. Those that come within `together` of it are part of the same stop (a terminal's Ctrl-C reaches
// a whole process group, and a parent such as socat forwards it or answers it with a SIGTERM of its own); one that
// comes later ends the process at once. Signals that the process ignores stay ignored. After a stop the signals stay
// blocked when the watch goes, so that the run's last words and its status are not lost to a late one.
// Made on the main thread before any other thread starts, so that every later thread inherits the blocked signals.
// When it cannot be set up, the signals keep their default action.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void(int)> on_first,
                       std::chrono::milliseconds together = std::chrono::milliseconds(1000));
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void watch();
  void release();

  std::function<void(int)> on_first_;
  std::chrono::milliseconds together_;
  sigset_t watched_{};
  sigset_t previous_mask_{};
  bool blocked_ = false;
  std::atomic<bool> stopped_{false};
  int signal_fd_ = -1;
  int end_fd_ = -1;  // an eventfd that ends the watch
  std::thread watcher_;
};

}  // namespace quenlox
