// The serve driver in this process against both test hosts, for what a test can only arrange from inside: a
// system resource taken away.

#include "serve/serve_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "support/e2e_hosts.hpp"

namespace quenlox {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Bytes;
using testing::E2eHosts;
using testing::FaultKind;
using testing::FaultSite;
using testing::HostFault;
using testing::NfcHostConfig;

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

// With no timer to be had (the process out of descriptors), what a stop would let go on a while is cut by the stop
// itself: a host that never answers the Login, or the close of the disk at the orderly end, holds the run seconds,
// not the minute of its read time-out. (The Logout is then cut at once too, so there is none.)
TEST(ServeDriver, AStopCutsWhatItLetsGoOnWhenNoTimerCanBeMade) {
  const std::vector<std::string> ticket = {"RetrieveServiceContent", "Login", "RetrieveInternalContent",
                                           "NfcGetVmFiles"};
  struct Case {
    std::string stall;
    NfcHostConfig nfc;
    VimHostConfig vim;
    std::vector<Bytes> input;  // the client's; it is answered before the stall when it has any
    std::function<bool(const E2eHosts&)> stalled;  // the run waits at the stall
    std::vector<std::string> methods;              // what the vim25 endpoint sees in all
  };
  Case cases[] = {
      {"Login", {}, {}, {},
       [](const E2eHosts& hosts) {
         auto methods = hosts.vim_methods();
         return std::find(methods.begin(), methods.end(), "Login") != methods.end();
       },
       {"RetrieveServiceContent", "Login"}},
      {"close", {}, {}, {testing::nbd_export_name_client({testing::nbd_request(0, 2, 1, 0, 0)})},
       [](const E2eHosts& hosts) {
         auto events = hosts.nfc->events();
         return std::find(events.begin(), events.end(), "fault: silent") != events.end();
       },
       ticket},
  };
  cases[0].vim.faults = {{"Login", VimFaultKind::Silent}};
  cases[1].nfc.faults = {HostFault(FaultKind::Silent, FaultSite::Close, 0)};
  cases[1].nfc.io_timeout = std::chrono::seconds(150);  // the host outwaits the client
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall);
    E2eHosts hosts = E2eHosts::start(c.nfc, c.vim);
    StopRequest stop;
    Clock::time_point signalled;
    std::thread stopper([&] {
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (!c.stalled(hosts) && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
                            ClientReader(std::make_unique<testing::ScriptedSource>(c.input)), output, stop);
    const auto ended = Clock::now();
    make_cut_timer = real;
    stopper.join();
    const double took = std::chrono::duration<double>(ended - signalled).count();
    std::cout << c.stall << ": ended " << took << " s after the stop\n";
    EXPECT_LT(took, 2.0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "interrupted by SIGTERM");
    EXPECT_EQ(hosts.vim_methods(), c.methods);
    if (!c.input.empty()) {
      EXPECT_EQ(output.all(), testing::nbd_export_name_server(c.nfc.disk_size));
    } else {
      EXPECT_TRUE(output.writes.empty());
    }
    EXPECT_TRUE(hosts.vim->violations().empty());
  }
}

}  // namespace
}  // namespace quenlox
