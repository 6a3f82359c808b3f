// The test_host program: its disk modes, its one line and its end after --connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/certs.hpp"
#include "support/nfc_host.hpp"
#include "support/process.hpp"
#include "transport/socket.hpp"

namespace quenlox::testing {
namespace {

using namespace std::chrono_literals;

// Runs the binary in image mode with a 3 MiB disk and seed 4, then builds the same TestDisk in
// process. The printed digest and the written file must both match it, so the program and TestDisk
// must derive identical bytes from the same size and seed. "3M" must expand to 3145728, which is 3
// << 20.
TEST(TestHostProgram, WritesTheImageAndPrintsItsDigest) {
  TempDir dir;
  std::string image = dir.path() + "/disk.img";
  ProcessResult run =
      run_process({test_host_binary(), "--disk-size", "3M", "--seed", "4", "--write-image", image, "--digest"});
  TestDisk disk(3 << 20, 4);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "sha256=" + disk.sha256_hex() + " size=3145728\n");
  std::ifstream file(image, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, disk.bytes(0, disk.size()));
}

TEST(TestHostProgram, PrintsItsPortsAndThumbprintsThenEndsAfterItsConnections) {
  TempDir dir;
  std::string cert = dir.path() + "/nfc.pem";
  // One connection, the legacy dialect and an empty feature list. The ticket holds a space and a
  // hyphen, so ticket() proves the printed line carries it whole.
  auto host = TestHostProcess::start(
      {"--connections", "1", "--dialect", "legacy", "--features", "", "--cert-out", cert, "--ticket", "a b-c"});
  ASSERT_TRUE(host.has_value()) << host.error();
  TestHostProcess& process = **host;
  EXPECT_NE(process.vim_port(), 0);
  EXPECT_EQ(process.ticket(), "a b-c");
  // 95 characters is 32 bytes at two hex digits each, plus 31 colons between them: 64 + 31.
  EXPECT_EQ(process.vim_sha256().size(), 95u);

  std::unique_ptr<FILE, decltype(&fclose)> pem(fopen(cert.c_str(), "r"), fclose);
  ASSERT_TRUE(pem);
  // The SHA-1 the process prints must equal the digest of the certificate it wrote to --cert-out,
  // formatted by colon_hex.
  std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_X509(pem.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_TRUE(x509);
  std::array<std::uint8_t, 20> sha1{};
  unsigned int length = 0;
  X509_digest(x509.get(), EVP_sha1(), sha1.data(), &length);
  EXPECT_EQ(process.sha1(), colon_hex(sha1));

  {
    // The inner scope closes this socket before wait(), so the single allowed connection ends and
    // the process can exit.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(process.nfc_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string greeting;
    char c = 0;
    while (greeting.size() < 200 && ::recv(socket.fd(), &c, 1, 0) == 1) {
      greeting.push_back(c);
      if (c == '\n') break;
    }
    // With an empty feature list, nothing follows the colon and space of the greeting.
    EXPECT_EQ(greeting, "220 VMware Authentication Daemon Version 1.10: \r\n");
  }
  // After its one connection the process must exit with status 0 within 10 seconds.
  EXPECT_EQ(process.wait(10s), 0);
}

}  // namespace
}  // namespace quenlox::testing
