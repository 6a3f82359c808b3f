/*
 * Implements cut events and the poll-based wait that honours them. A Cut pairs a descriptor that
 * wait_ready polls beside the socket with an atomic due time that is_set reads without a system
 * call. CutEvent marks its time kCutNow and makes its eventfd readable. DelayedCutEvent fixes a
 * steady-clock due time once and arms a one-shot timerfd for the same moment. wait_ready loops
 * over poll, working out the time left on each pass.
 */
#include "transport/wait.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace quenlox {

// Read in the DelayedCutEvent constructor, so reassigning it affects only events made afterwards.
int (*make_cut_timer)(int, int) = ::timerfd_create;

namespace {

// Nanoseconds since the steady clock's epoch, the unit of every CutTime.
std::int64_t steady_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool Cut::is_set() const {
  if (time == nullptr) return false;
  const std::int64_t due = time->load(std::memory_order_relaxed);
  // The two sentinels are checked before the clock: kCutNow, the minimum, needs no clock read, and
  // kCutNever must never compare as reached.
  if (due == kCutNever) return false;
  if (due == kCutNow) return true;
  return steady_nanos() >= due;
}

// If eventfd fails, fd_ stays negative, but set() still marks the time, so is_set keeps working.
CutEvent::CutEvent() : fd_(::eventfd(0, EFD_CLOEXEC)) {}

CutEvent::~CutEvent() {
  if (fd_ >= 0) ::close(fd_);
}

// The time is stored even without a descriptor; the write adds one to the counter, which is never
// read back, so it stays readable. Only EINTR is retried.
void CutEvent::set() const noexcept {
  time_.store(kCutNow, std::memory_order_relaxed);
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

DelayedCutEvent::DelayedCutEvent(Cut fallback)
    : fd_(make_cut_timer(CLOCK_MONOTONIC, TFD_CLOEXEC)), fallback_(fallback) {}

DelayedCutEvent::~DelayedCutEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void DelayedCutEvent::set_after(std::chrono::milliseconds delay) noexcept {
  // Without a timer nothing is recorded: cut() hands out the fallback instead.
  if (fd_ < 0) return;
  // A zero it_value would disarm the timer: at least a nanosecond.
  const auto nanos = std::max<std::chrono::nanoseconds::rep>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count(), 1);
  // The first request fixes the time. The steady clock is CLOCK_MONOTONIC: the timer and the time agree.
  std::int64_t never = kCutNever;
  // The exchange succeeds only while the time is still kCutNever, so only the first caller arms
  // the timer. Example: 1500 ms gives 1'500'000'000 ns, so tv_sec 1 and tv_nsec 500'000'000.
  if (!time_.compare_exchange_strong(never, steady_nanos() + nanos, std::memory_order_relaxed)) return;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  ::timerfd_settime(fd_, 0, &when, nullptr);
}

IoError cut_error() { return IoError::from_errno(ECANCELED); }

std::expected<void, IoError> wait_ready(int fd, short events, Cut cut, std::optional<Deadline> deadline) {
  // The second slot is polled only when the cut has a descriptor; the count passed to poll is 1
  // otherwise.
  pollfd entries[2] = {{fd, events, 0}, {cut.fd, POLLIN, 0}};
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounding up keeps the wait from ending early: 0.2 ms left waits 1 ms, not 0. A poll
      // timeout loops back here and then yields EAGAIN.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(IoError::from_errno(EAGAIN));
      // Clamped to 2^30 ms to fit in an int; a longer deadline is reached through further passes.
      timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    const int ready = ::poll(entries, cut.fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Checked before the socket, so a cut reported in the same poll wins over readiness.
    if (cut.fd >= 0 && entries[1].revents != 0) return std::unexpected(cut_error());
    // An error or hang-up is readiness too: the call that follows reports it.
    if (entries[0].revents != 0) return {};
  }
}

}  // namespace quenlox
