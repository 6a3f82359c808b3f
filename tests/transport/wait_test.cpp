// A delayed cut: set a fixed while after it is first asked for, which no later request moves.

#include "transport/wait.hpp"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenlox {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(DelayedCutEvent, EndsAWaitAtTheFirstRequestsTime) {
  DelayedCutEvent event;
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
  DelayedCutEvent event;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto waited = wait_ready(fds[0], POLLIN, event.cut(), Clock::now() + milliseconds(200));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(io_error_text(waited.error()), "timed out");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quenlox
