// The least CPU that receiving a bulk TLS stream costs on this machine, as a yardstick for `quenlox serve`.
//
// A sender thread writes --size bytes over loopback TCP in TLS 1.3 with TLS_AES_256_GCM_SHA384 (what the test host
// negotiates); the receiving thread reads them with OpenSSL's own read-ahead through a 64 KiB buffer (of the sizes
// tried, 16 KiB to 256 KiB, among the cheapest for this receiver) into a 32 MiB buffer and forwards each full buffer on
// a Unix socket to a thread that discards it, as quenlox forwards replies to its NBD client. No parsing, no checks, no
// second thread of work: anything quenlox needs beyond this is its own overhead. Prints the receiving thread's user and
// system CPU seconds per GiB.
//
// With --cpus R,S,D the receiving, sending and discarding threads each run on the CPU given, as quenlox, the test
// host and the NBD client do in the benchmark: the same work in the same places.
//
//     receive_floor [--size BYTES] [--no-forward] [--cpus R,S,D]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/certs.hpp"
#include "transport/socket.hpp"

namespace {

using quenlox::Socket;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "receive_floor: %s failed\n", what);
  std::exit(1);
}

struct ThreadCpu {
  double user = 0;
  double system = 0;
};

ThreadCpu thread_cpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Keeps the calling thread on one CPU; a negative number leaves it free.
void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) fail("pinning");
}

Socket checked(int fd) {
  if (fd < 0) fail("socket");
  return Socket(fd);
}

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// The sender's side, with a throw-away self-signed certificate that the receiver does not check.
SslCtx server_context() {
  quenlox::testing::TestCert cert = quenlox::testing::make_self_signed(quenlox::testing::CertSpec().common("floor"));
  SslCtx context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context || SSL_CTX_use_certificate(context.get(), cert.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), cert.key.get()) != 1 ||
      SSL_CTX_set_ciphersuites(context.get(), "TLS_AES_256_GCM_SHA384") != 1 ||
      SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1) {
    fail("server context");
  }
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = 4ull << 30;
  bool forward = true;
  int cpus[3] = {-1, -1, -1};  // receiving, sending, discarding
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      total = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--no-forward") {
      forward = false;
    } else if (arg == "--cpus" && i + 1 < argc &&
               std::sscanf(argv[++i], "%d,%d,%d", &cpus[0], &cpus[1], &cpus[2]) == 3) {
    } else {
      std::fprintf(stderr, "usage: receive_floor [--size BYTES] [--no-forward] [--cpus R,S,D]\n");
      return 2;
    }
  }
  if (total == 0) fail("--size");

  Socket listener = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), 1) != 0 || ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listen");
  }
  Socket client = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  Socket server = checked(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));

  SslCtx server_ctx = server_context();
  pin_to(cpus[0]);
  std::thread sender([&] {
    pin_to(cpus[1]);
    Ssl ssl(SSL_new(server_ctx.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), server.fd()) != 1 || SSL_accept(ssl.get()) != 1) fail("server handshake");
    std::vector<std::uint8_t> block(256 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::uint64_t left = total; left > 0;) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl.get(), block.data(), std::min<std::uint64_t>(left, block.size()), &written) != 1) {
        fail("send");
      }
      left -= written;
    }
  });

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  Socket out(pair[0]);
  Socket sink(pair[1]);
  std::thread discard([&] {
    pin_to(cpus[2]);
    std::vector<std::uint8_t> buffer(1 << 20);
    while (::read(sink.fd(), buffer.data(), buffer.size()) > 0) {
    }
  });

  SslCtx client_ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!client_ctx) fail("client context");
  Ssl ssl(SSL_new(client_ctx.get()), SSL_free);
  if (!ssl) fail("client session");
  SSL_set_default_read_buffer_len(ssl.get(), 64 * 1024);
  SSL_set_read_ahead(ssl.get(), 1);
  if (SSL_set_fd(ssl.get(), client.fd()) != 1 || SSL_connect(ssl.get()) != 1) fail("client handshake");

  // Touched once before timing, as quenlox's reused reply buffers are.
  std::vector<std::uint8_t> reply(32 << 20, 0);
  ThreadCpu before = thread_cpu();
  for (std::uint64_t received = 0; received < total;) {
    std::size_t filled = 0;
    while (filled < reply.size() && received + filled < total) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl.get(), reply.data() + filled, reply.size() - filled, &got) != 1) fail("receive");
      filled += got;
    }
    received += filled;
    for (std::size_t sent = 0; forward && sent < filled;) {
      ssize_t n = ::send(out.fd(), reply.data() + sent, filled - sent, MSG_NOSIGNAL);
      if (n <= 0) fail("forward");
      sent += static_cast<std::size_t>(n);
    }
  }
  ThreadCpu after = thread_cpu();
  ::shutdown(out.fd(), SHUT_WR);
  sender.join();
  discard.join();

  double gib = static_cast<double>(total) / static_cast<double>(1ull << 30);
  std::printf("user %.3f system %.3f\n", (after.user - before.user) / gib, (after.system - before.system) / gib);
  return 0;
}
