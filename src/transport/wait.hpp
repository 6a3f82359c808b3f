#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>

#include "transport/io_error.hpp"

namespace quenlox {

using Deadline = std::chrono::steady_clock::time_point;

// When an event cuts, as nanoseconds of the steady clock: kCutNever until it is asked for, kCutNow once set.
using CutTime = std::atomic<std::int64_t>;
inline constexpr std::int64_t kCutNever = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kCutNow = std::numeric_limits<std::int64_t>::min();

// What may cut a wait short: an event's descriptor, which waits poll beside their own, and its time, which answers
// is_set without a system call, so that a stream whose reads never block can look at it before every one; or none
// (-1, no time).
struct Cut {
  int fd = -1;
  const CutTime* time = nullptr;

  // Whether the event's time has come (never, without one).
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
  Cut cut() const { return Cut{fd_, &time_}; }

 private:
  int fd_ = -1;
  mutable CutTime time_{kCutNever};
};

// An event set a while after it is asked for: a timerfd, readable from its time on and never reset. For a wait that
// may go on for a grace period after a stop, but no longer. The first request fixes the time; later ones do not
// move it. Asking is safe from any thread. When the timer cannot be made, its cut is `fallback`, which cuts sooner
// rather than never.
class DelayedCutEvent {
 public:
  explicit DelayedCutEvent(Cut fallback);
  ~DelayedCutEvent();
  DelayedCutEvent(const DelayedCutEvent&) = delete;
  DelayedCutEvent& operator=(const DelayedCutEvent&) = delete;

  void set_after(std::chrono::milliseconds delay) noexcept;
  Cut cut() const { return fd_ >= 0 ? Cut{fd_, &time_} : fallback_; }

 private:
  int fd_ = -1;
  Cut fallback_;
  CutTime time_{kCutNever};
};

// Makes the timer of a DelayedCutEvent: timerfd_create, or a stand-in that tests set to see a failure.
extern int (*make_cut_timer)(int clock, int flags);

// The failure of a wait that was cut: ECANCELED.
IoError cut_error();

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), the cut is set, or the deadline (none: no limit) has
// passed. A cut outranks readiness (ECANCELED); the deadline gives EAGAIN, which messages show as "timed out".
// An interrupted wait goes on with the time left: no signal moves the deadline.
std::expected<void, IoError> wait_ready(int fd, short events, Cut cut, std::optional<Deadline> deadline);

}  // namespace quenlox
