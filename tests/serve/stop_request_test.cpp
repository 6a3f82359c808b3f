#include "serve/stop_request.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace quenlox {
namespace {

// The wake-up runs once, for the first request, whether that came before or after it was armed, and never after
// its guard has gone.
TEST(StopRequest, WakesOnceForTheFirstRequestWhileArmed) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "requested before arming" : "requested while armed");
    StopRequest stop;
    int wakes = 0;
    if (early) stop.request(SIGTERM);
    {
      auto armed = stop.arm([&wakes] { ++wakes; });
      stop.request(SIGTERM);
      stop.request(SIGINT);
    }
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(stop.signal(), SIGTERM);
  }
  StopRequest stop;
  int wakes = 0;
  { auto armed = stop.arm([&wakes] { ++wakes; }); }
  stop.request(SIGHUP);
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(stop.signal(), SIGHUP);
}

// Guards that live together (the whole run's, a stage's) each have their wake-up run, in the order armed; one whose
// guard has gone no longer runs.
TEST(StopRequest, WakesEveryGuardThatLives) {
  StopRequest stop;
  std::string woken;
  auto run = stop.arm([&woken] { woken += "run "; });
  { auto gone = stop.arm([&woken] { woken += "gone "; }); }
  auto stage = stop.arm([&woken] { woken += "stage "; });
  stop.request(SIGTERM);
  EXPECT_EQ(woken, "run stage ");
}

}  // namespace
}  // namespace quenlox
