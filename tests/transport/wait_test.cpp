// A delayed cut: set a fixed while after it is first asked for, which no later request moves.

#include "transport/wait.hpp"

#include <cerrno>
#include <cstdint>

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/socket.hpp"

#include <gtest/gtest.h>

namespace quenlox {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(DelayedCutEvent, EndsAWaitAtTheFirstRequestsTime) {
  DelayedCutEvent event(Cut{});
  EXPECT_FALSE(event.cut().is_set());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);

  const auto asked = Clock::now();
  event.set_after(milliseconds(300));
  EXPECT_FALSE(event.cut().is_set());
  event.set_after(milliseconds(5000));  // does not move the time
  event.set_after(milliseconds(0));     // nor bring it forward
  auto waited = wait_ready(fds[0], POLLIN, event.cut(), Clock::now() + milliseconds(10'000));
  const auto took = Clock::now() - asked;
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().text(), cut_error().text());
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_TRUE(event.cut().is_set());
  EXPECT_TRUE(event.cut().is_set());  // and stays set
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(DelayedCutEvent, NeverAskedIsNeverSet) {
  DelayedCutEvent event(Cut{});
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto waited = wait_ready(fds[0], POLLIN, event.cut(), Clock::now() + milliseconds(200));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(io_error_text(waited.error()), "timed out");
  ::close(fds[0]);
  ::close(fds[1]);
}


// Without its timer, a delayed cut is its fallback: a stop still ends the wait, at once rather than never.
TEST(DelayedCutEvent, WithoutItsTimerIsItsFallback) {
  auto* const real = make_cut_timer;
  make_cut_timer = [](int, int) {
    errno = EMFILE;
    return -1;
  };
  CutEvent stop;
  DelayedCutEvent event(stop.cut());
  make_cut_timer = real;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_FALSE(event.cut().is_set());
  stop.set();
  event.set_after(milliseconds(60'000));
  EXPECT_TRUE(event.cut().is_set());
  auto waited = wait_ready(fds[0], POLLIN, event.cut(), Clock::now() + milliseconds(10'000));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().text(), cut_error().text());
  ::close(fds[0]);
  ::close(fds[1]);
}

// A peer that keeps the socket readable never makes a receive wait: the cut is seen all the same.
TEST(ReceiveSome, ACutEndsReadsThatNeverBlock) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::uint8_t byte = 1;
  ASSERT_EQ(::send(fds[1], &byte, 1, 0), 1);
  CutEvent stop;
  SocketWaits waits{milliseconds(10'000), stop.cut()};
  std::uint8_t buffer[1];
  EXPECT_EQ(receive_some(fds[0], buffer, waits).value_or(0), 1u);
  ASSERT_EQ(::send(fds[1], &byte, 1, 0), 1);
  stop.set();
  auto got = receive_some(fds[0], buffer, waits);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), cut_error().text());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quenlox
