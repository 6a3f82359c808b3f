/*
 * Runs probe_data_port against an in-process NfcHost, and against a port that refuses connections.
 * The probe must return the host's DER certificate and TLS version once the greeting is read. A
 * line that is not a greeting must stop it before TLS, and a refused connection must be reported
 * as a Tls error.
 */
#include "nfc/probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/nfc_host.hpp"
#include "support/ports.hpp"

namespace quenlox {
namespace {

using namespace std::chrono_literals;
using testing::NfcHost;
using testing::NfcHostConfig;

// Searches a snapshot of the host's event list for an exact event string.
bool saw(const NfcHost& host, std::string_view event) {
  const auto events = host.events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST(ProbeDataPort, ReturnsTheCertificateAfterTheGreetingWhateverItsFeatures) {
  NfcHostConfig config;
  // An empty feature list shows that the probe starts TLS without requiring any announced feature.
  config.features = std::vector<std::string>{};
  auto host = NfcHost::start(config);
  ASSERT_TRUE(host.has_value()) << host.error();
  auto presented = probe_data_port("127.0.0.1", (*host)->port());
  ASSERT_TRUE(presented.has_value()) << presented.error().message();
  EXPECT_EQ(presented->certificate, (*host)->certificate_der());
  EXPECT_EQ(presented->version, ProtocolVersion::Tls13);
  // The probe closes its connection: the host sees the client leave.
  EXPECT_TRUE((*host)->wait_finished(1, 5s));
  EXPECT_TRUE(saw(**host, "tls first"));
}

TEST(ProbeDataPort, ANonGreetingEndsTheProbeBeforeTls) {
  NfcHostConfig config;
  config.greeting = "SSH-2.0-OpenSSH_9.2\r\n";
  auto host = NfcHost::start(config);
  ASSERT_TRUE(host.has_value()) << host.error();
  auto presented = probe_data_port("127.0.0.1", (*host)->port());
  ASSERT_FALSE(presented.has_value());
  // The rejected line is quoted without its CRLF terminator.
  EXPECT_EQ(presented.error().message(), R"(greeting: not a greeting line: "SSH-2.0-OpenSSH_9.2")");
  EXPECT_TRUE((*host)->wait_finished(1, 5s));
  EXPECT_TRUE(saw(**host, "tls first failed"));
}

TEST(ProbeDataPort, ARefusedPortIsATlsConnectError) {
  const testing::RefusingPort refusing = testing::refusing_port();
  auto presented = probe_data_port("127.0.0.1", refusing.port);
  ASSERT_FALSE(presented.has_value());
  EXPECT_EQ(presented.error().kind, NfcError::Kind::Tls);
  // A connect failure is classed as Tls, with the OS text and error number in the message.
  EXPECT_EQ(presented.error().message(), "could not connect: Connection refused (os error 111)");
}

}  // namespace
}  // namespace quenlox
