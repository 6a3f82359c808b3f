// The serve driver in this process against both test hosts, for what a test can only arrange from inside: a
// system resource taken away.

#include "serve/serve_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include "support/e2e_hosts.hpp"

namespace quenlox {
namespace {

using Clock = std::chrono::steady_clock;
using testing::E2eHosts;

ServeConfig config_for(const E2eHosts& hosts) {
  auto pin = parse_thumbprint_option("sha256:" + hosts.vim->sha256_thumbprint());
  EXPECT_TRUE(pin.has_value());
  return ServeConfig{.host = "127.0.0.1",
                     .user = hosts.vim->config().user,
                     .vm_id = hosts.vim->config().vm_id,
                     .disk = hosts.nfc->config().disk_path,
                     .trust = TrustMode::pin(pin.value_or(Thumbprint{})),
                     .port = hosts.vim->port()};
}

// With no timer to be had (the process out of descriptors), the wait for the answer to a Login that has gone out is
// cut by the stop itself: a host that never answers holds the run seconds, not the minute of its read time-out.
TEST(ServeDriver, AStopDuringALoginNeverAnsweredEndsTheRunWithoutTimers) {
  VimHostConfig vim_config;
  vim_config.faults = {{"Login", VimFaultKind::Silent}};
  E2eHosts hosts = E2eHosts::start({}, vim_config);
  StopRequest stop;
  Clock::time_point signalled;
  std::thread stopper([&] {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    auto methods = hosts.vim_methods();
    while (std::find(methods.begin(), methods.end(), "Login") == methods.end() && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      methods = hosts.vim_methods();
    }
    // Well into the wait for the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    signalled = Clock::now();
    stop.request(SIGTERM);
  });
  auto* const real = make_cut_timer;
  make_cut_timer = [](int, int) {
    errno = EMFILE;
    return -1;
  };
  testing::RecordingSink output;
  auto result = run_serve(config_for(hosts), SecretText("secret"),
                          ClientReader(std::make_unique<testing::ScriptedSource>(std::vector<testing::Bytes>{})),
                          output, stop);
  const auto ended = Clock::now();
  make_cut_timer = real;
  stopper.join();
  const double took = std::chrono::duration<double>(ended - signalled).count();
  std::cout << "ended " << took << " s after the stop\n";
  EXPECT_LT(took, 5.0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "interrupted by SIGTERM");
  EXPECT_EQ(hosts.vim_methods(), (std::vector<std::string>{"RetrieveServiceContent", "Login"}));
  EXPECT_TRUE(output.writes.empty());
  EXPECT_TRUE(hosts.vim->violations().empty());
}

}  // namespace
}  // namespace quenlox
