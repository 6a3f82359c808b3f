/*
 * Runs the fingerprint command against a test host process and against a closed port, checking its
 * digests against the openssl command-line tool and its failures as one-line errors. The test host
 * writes the certificates of its management and data ports to PEM files, and openssl's digests of
 * those files are the expected output.
 */
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/nfc_host.hpp"
#include "support/process.hpp"

namespace quenlox {
namespace {

using testing::run_process;
using testing::TestHostProcess;

// What `openssl x509 -noout -fingerprint` says of a PEM file: the digits after '='.
std::string openssl_fingerprint(const std::string& pem, const std::string& digest) {
  // Keeps the text after the first '=' and drops trailing newlines. With no '=' in the output,
  // find gives npos, npos + 1 wraps to 0, and the whole text is kept.
  auto result = run_process({"/usr/bin/openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-" + digest});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string out = result.out;
  out = out.substr(out.find('=') + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(FingerprintCommand, PrintsBothPortsAsOpensslSeesThem) {
  // The directory name carries the process id, which keeps concurrent test processes from sharing
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("quenlox-fp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string nfc_pem = (dir / "nfc.pem").string();
  const std::string vim_pem = (dir / "vim.pem").string();
  auto host = TestHostProcess::start({"--cert-out", nfc_pem, "--vim-cert-out", vim_pem});
  ASSERT_TRUE(host.has_value()) << host.error();
  const std::string vim = std::to_string((*host)->vim_port());
  const std::string nfc = std::to_string((*host)->nfc_port());

  auto result = run_process(
      {testing::quenlox_binary(), "fingerprint", "--host", "127.0.0.1:" + vim, "--nfc-port", nfc, "--verbose"});
  EXPECT_EQ(result.status, 0) << result.err;
  // One line per port and digest: the management port first, sha256 before sha1, each line being
  // the port, the digest name and openssl's colon-separated digits.
  EXPECT_EQ(result.out, vim + " sha256 " + openssl_fingerprint(vim_pem, "sha256") + "\n" +  //
                            vim + " sha1 " + openssl_fingerprint(vim_pem, "sha1") + "\n" +      //
                            nfc + " sha256 " + openssl_fingerprint(nfc_pem, "sha256") + "\n" +  //
                            nfc + " sha1 " + openssl_fingerprint(nfc_pem, "sha1") + "\n");
  // The two transcript lines, management port first.
  EXPECT_EQ(result.err.rfind(vim + " tls TLSv1_3 ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("\n" + nfc + " tls TLSv1_3 "), std::string::npos) << result.err;
  std::filesystem::remove_all(dir);
}

TEST(FingerprintCommand, ARefusedManagementPortIsOneLine) {
  // Port 1 is privileged and unused on a test machine: the connection is refused.
  auto result = run_process({testing::quenlox_binary(), "fingerprint", "--host", "127.0.0.1:1", "--nfc-port", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "quenlox: 127.0.0.1:1: could not connect: Connection refused (os error 111)\n");
}

TEST(FingerprintCommand, ADataPortThatDoesNotGreetIsADataError) {
  // The data port answers with an SSH banner in place of the expected greeting. The failure names
  // the data port and exits 1.
  auto host = TestHostProcess::start({"--greeting", "SSH-2.0-OpenSSH_9.2"});
  ASSERT_TRUE(host.has_value()) << host.error();
  const std::string nfc = std::to_string((*host)->nfc_port());
  auto result = run_process({testing::quenlox_binary(), "fingerprint", "--host",
                             "127.0.0.1:" + std::to_string((*host)->vim_port()), "--nfc-port", nfc});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("quenlox: 127.0.0.1:" + nfc + ": greeting: ")) << result.err;
}

}  // namespace
}  // namespace quenlox
