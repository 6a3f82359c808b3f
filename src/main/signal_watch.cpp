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

namespace {

// Sent to wake the thread that made the watch; unused otherwise, and ignored by default.
constexpr int wake_signal = SIGURG;
constexpr int wake_interval_ms = 25;

// Its only effect is to interrupt the system call the thread is in.
void on_wake(int) {}

}  // namespace

SignalWatch::SignalWatch(std::function<void(int)> on_first, std::function<bool()> keep_waking)
    : on_first_(std::move(on_first)), keep_waking_(std::move(keep_waking)), owner_(::pthread_self()) {
  sigemptyset(&watched_);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // An ignored signal (nohup, a background job) stays ignored; blocked, it would be kept pending instead.
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) sigaddset(&watched_, number);
  }
  // The watcher starts with the wake-up blocked too: only the thread that made the watch takes it.
  sigset_t blocked = watched_;
  sigaddset(&blocked, wake_signal);
  if (::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_) != 0) return;
  blocked_ = true;
  struct sigaction wake {};
  wake.sa_handler = on_wake;
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = 0;  // no SA_RESTART: the interrupted call fails with EINTR
  wake_installed_ = ::sigaction(wake_signal, &wake, &previous_wake_) == 0;
  signal_fd_ = ::signalfd(-1, &watched_, SFD_CLOEXEC);
  end_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_installed_ && signal_fd_ >= 0 && end_fd_ >= 0) {
    try {
      watcher_ = std::thread(&SignalWatch::watch, this);
      sigset_t wake_only;
      sigemptyset(&wake_only);
      sigaddset(&wake_only, wake_signal);
      ::pthread_sigmask(SIG_UNBLOCK, &wake_only, nullptr);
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
  // A signal that came after the watch ended is delivered here, with its default action.
  if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  blocked_ = false;
  if (wake_installed_) ::sigaction(wake_signal, &previous_wake_, nullptr);
  wake_installed_ = false;
}

void SignalWatch::watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {end_fd_, POLLIN, 0}};
  bool stopping = false;
  for (;;) {
    // A wake-up may come just before the thread blocks, so they go on until it no longer waits.
    if (stopping && keep_waking_()) ::pthread_kill(owner_, wake_signal);
    if (::poll(fds, 2, stopping ? wake_interval_ms : -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (fds[0].revents == 0 || ::read(signal_fd_, &info, sizeof info) != sizeof info) continue;
    // Every other thread keeps the signals blocked, so the next one is delivered here, with its default action:
    // it ends the process.
    ::pthread_sigmask(SIG_UNBLOCK, &watched_, nullptr);
    fds[0].fd = -1;
    stopping = true;
    on_first_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace quenlox
