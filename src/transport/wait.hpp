#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>

#include "transport/io_error.hpp"

namespace quenlox {

using Deadline = std::chrono::steady_clock::time_point;

// What may cut a wait short: the descriptor of a CutEvent, or none (-1). Waits poll it beside their own descriptor.
struct Cut {
  int fd = -1;

  // Whether the event has been set (never, without one).
  bool is_set() const;
};

// An event that ends every wait watching it, at once and for good: an eventfd, readable from the moment it is set
// and never reset. Setting it is safe from any thread. When the descriptor cannot be made, nothing can be cut.
class CutEvent {
 public:
  CutEvent();
  ~CutEvent();
  CutEvent(const CutEvent&) = delete;
  CutEvent& operator=(const CutEvent&) = delete;

  void set() const noexcept;
  Cut cut() const { return Cut{fd_}; }

 private:
  int fd_ = -1;
};

// An event set a while after it is asked for: a timerfd, readable from its time on and never reset. For a wait that
// may go on for a grace period after a stop, but no longer. The first request fixes the time; later ones do not
// move it. Asking is safe from any thread. When the descriptor cannot be made, nothing can be cut.
class DelayedCutEvent {
 public:
  DelayedCutEvent();
  ~DelayedCutEvent();
  DelayedCutEvent(const DelayedCutEvent&) = delete;
  DelayedCutEvent& operator=(const DelayedCutEvent&) = delete;

  void set_after(std::chrono::milliseconds delay) noexcept;
  Cut cut() const { return Cut{fd_}; }

 private:
  int fd_ = -1;
  std::atomic<bool> asked_{false};
};

// The failure of a wait that was cut: ECANCELED.
IoError cut_error();

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), the cut is set, or the deadline (none: no limit) has
// passed. A cut outranks readiness (ECANCELED); the deadline gives EAGAIN, which messages show as "timed out".
// An interrupted wait goes on with the time left: no signal moves the deadline.
std::expected<void, IoError> wait_ready(int fd, short events, Cut cut, std::optional<Deadline> deadline);

}  // namespace quenlox
