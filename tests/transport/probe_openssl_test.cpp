#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/certs.hpp"
#include "transport/tcp.hpp"
#include "transport/thumbprint.hpp"
#include "transport/tls_session.hpp"

extern char** environ;

namespace quenlox {
namespace {

using testing::CertSpec;
using testing::TempDir;
using testing::TestCert;

// `openssl s_server` on an ephemeral loopback port; stopped (by its pid) when dropped.
class OpensslServer {
 public:
  OpensslServer(const std::string& cert, const std::string& key) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string cert_arg = cert, key_arg = key;
    const char* argv[] = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-www",
                          "-cert", cert_arg.c_str(), "-key", key_arg.c_str(), nullptr};
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // -www keeps it from reading standard input, whose end would close the connection. It prints "ACCEPT 127.0.0.1:<port>" once it listens.
    FILE* lines = ::fdopen(out[0], "r");
    char line[256];
    while (pid_ > 0 && std::fgets(line, sizeof line, lines) != nullptr) {
      std::string text = line;
      if (text.starts_with("ACCEPT ")) {
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
        break;
      }
    }
    std::fclose(lines);
  }
  ~OpensslServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The hex part of `openssl x509 -noout -fingerprint -<digest>`.
std::string openssl_fingerprint(const std::string& cert, const char* digest) {
  std::string command = std::string("openssl x509 -noout -fingerprint -") + digest + " -in '" + cert + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[512] = {};
  std::string text = std::fgets(line, sizeof line, pipe) != nullptr ? line : "";
  ::pclose(pipe);
  auto equals = text.find('=');
  if (equals == std::string::npos) return {};
  text = text.substr(equals + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(ProbeAgainstOpensslServer, ThumbprintsMatchOpensslFingerprints) {
  TestCert cert = make_self_signed(CertSpec().dns("elsewhere.example").rsa());
  TempDir dir;
  std::string cert_path = dir.write("cert.pem", cert.cert_pem());
  std::string key_path = dir.write("key.pem", cert.key_pem());
  OpensslServer server(cert_path, key_path);
  ASSERT_NE(server.port(), 0) << "openssl s_server did not start";

  auto socket = connect_tcp("127.0.0.1", server.port());
  ASSERT_TRUE(socket) << socket.error().message();
  auto probed = probe_host_certificate(*socket, "localhost");
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_EQ(protocol_version_text(probed->version), "TLSv1_3");
  EXPECT_EQ(cipher_suite_text(probed->suite), "TLS13_AES_256_GCM_SHA384");

  std::string sha256 = openssl_fingerprint(cert_path, "sha256");
  std::string sha1 = openssl_fingerprint(cert_path, "sha1");
  ASSERT_EQ(sha256.size(), 95u);
  ASSERT_EQ(sha1.size(), 59u);
  EXPECT_EQ(sha256_thumbprint_text(probed->certificate), sha256);
  EXPECT_EQ(sha1_thumbprint_text(probed->certificate), sha1);
}

}  // namespace
}  // namespace quenlox
