#include "main/signal_watch.hpp"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace quenlox {

SignalWatch::SignalWatch(std::function<void(int)> on_first, std::chrono::milliseconds together)
    : on_first_(std::move(on_first)), together_(together) {
  sigemptyset(&watched_);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // An ignored signal (nohup, a background job) stays ignored; blocked, it would be kept pending instead.
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) sigaddset(&watched_, number);
  }
  if (::pthread_sigmask(SIG_BLOCK, &watched_, &previous_mask_) != 0) return;
  blocked_ = true;
  signal_fd_ = ::signalfd(-1, &watched_, SFD_CLOEXEC);
  end_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ >= 0 && end_fd_ >= 0) {
    try {
      watcher_ = std::thread(&SignalWatch::watch, this);
      return;
    } catch (const std::system_error&) {
    }
  }
  release();
}

SignalWatch::~SignalWatch() {
  if (watcher_.joinable()) {
    std::uint64_t one = 1;
    while (::write(end_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  release();
}

void SignalWatch::release() {
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (end_fd_ >= 0) ::close(end_fd_);
  signal_fd_ = end_fd_ = -1;
  // Without a stop, a signal that came after the watch ended is delivered here, with its default action; after one,
  // the process is about to end with its own status.
  if (blocked_ && !stopped_) ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  blocked_ = false;
}

void SignalWatch::watch() {
  using Clock = std::chrono::steady_clock;
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {end_fd_, POLLIN, 0}};
  Clock::time_point together_until{};
  for (;;) {
    int timeout_ms = -1;
    if (stopped_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(together_until - Clock::now());
      if (left.count() <= 0) break;
      timeout_ms = static_cast<int>(left.count());
    }
    if (::poll(fds, 2, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (fds[0].revents == 0 || ::read(signal_fd_, &info, sizeof info) != sizeof info) continue;
    // Later ones within the window belong to the same stop and are dropped.
    if (stopped_) continue;
    stopped_ = true;
    together_until = Clock::now() + together_;
    on_first_(static_cast<int>(info.ssi_signo));
  }
  // Every other thread keeps the signals blocked, so the next one is delivered here, with its default action: it
  // ends the process.
  ::pthread_sigmask(SIG_UNBLOCK, &watched_, nullptr);
  pollfd end{end_fd_, POLLIN, 0};
  while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace quenlox
