#pragma once

#include <csignal>
#include <functional>
#include <thread>

namespace quenlox {

// While it lives, SIGINT, SIGTERM and SIGHUP no longer end the process: the first of them goes to `on_first`, on a
// thread of its own, and a second one ends the process at once. Signals that the process ignores stay ignored.
// Made on the main thread before any other thread starts, so that every later thread inherits the blocked signals.
// When it cannot be set up, the signals keep their default action.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void(int)> on_first);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void watch();
  void release();

  std::function<void(int)> on_first_;
  sigset_t watched_{};
  sigset_t previous_mask_{};
  bool blocked_ = false;
  int signal_fd_ = -1;
  int end_fd_ = -1;  // an eventfd that ends the watch
  std::thread watcher_;
};

}  // namespace quenlox
