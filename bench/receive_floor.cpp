// The least CPU that receiving the test host's answers costs on this machine, as a yardstick for `quenlox serve`.
//
// The stream is taken as quenlox takes it from the test host: the receiving thread asks for the stream in reads of
// 1 MiB, the host's read size, with --depth of them outstanding, sending a request of 60 bytes (an NFC read
// request's size) for each; once the answer to one read is in, it sends the next request. A sender thread answers
// each request as the test host answers a read under none: it reads the request's 16 and 44 bytes, makes the answer
// with the test host's own chunk encoder (60 bytes of header, zero here, then the bytes of the test host's disk) and
// writes it in one call, so that the same TLS records (64 of 16 KiB and one of 60 bytes per MiB) arrive at the same
// pace, with the pipe drained after every answer at depth 1. Both run over loopback TCP in TLS 1.3 with
// TLS_AES_256_GCM_SHA384 (what the test host negotiates), the sender's side without Nagle as the host's is.
//
// The receiving thread reads with OpenSSL's own read-ahead through a 64 KiB buffer (the sizes tried, 16 KiB to
// 512 KiB, cost within a few per cent of each other at depths 1, 16 and 32): each answer's 60 header bytes into a
// buffer of their own, never looked at, and its data into a 32 MiB buffer, which it forwards whenever full on a Unix
// socket to a thread that discards it, as quenlox forwards replies to its NBD client. No parsing, no checks, no
// second thread of work: anything quenlox needs beyond this is its own overhead. Prints the receiving thread's user
// and system CPU seconds per GiB, counted from its first request.
//
// With --cpus R,S,D the receiving, sending and discarding threads each run on the CPU given, as quenlox, the test
// host and the NBD client do in the benchmark: the same work in the same places.
//
//     receive_floor [--size BYTES] [--depth N] [--no-forward] [--cpus R,S,D]

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/certs.hpp"
#include "support/nfc_host.hpp"
#include "transport/socket.hpp"

namespace {

using quenlox::Socket;
using quenlox::testing::ChunkEncoder;
using quenlox::testing::TestDisk;

constexpr std::uint64_t kReadLength = 1 << 20;  // quenlox's host read
constexpr std::size_t kRequestHeader = 16;      // an NFC record header, then a read request's payload
constexpr std::size_t kRequestPayload = 44;
constexpr std::size_t kAnswerHeader = 60;  // a read reply's record header and payload, before its chunk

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

void read_all(SSL* ssl, std::uint8_t* into, std::size_t length, const char* what) {
  for (std::size_t got = 0; got < length;) {
    std::size_t now = 0;
    if (SSL_read_ex(ssl, into + got, length - got, &now) != 1) fail(what);
    got += now;
  }
}

void write_all(SSL* ssl, const std::uint8_t* bytes, std::size_t length, const char* what) {
  for (std::size_t sent = 0; sent < length;) {
    std::size_t now = 0;
    if (SSL_write_ex(ssl, bytes + sent, length - sent, &now) != 1) fail(what);
    sent += now;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = 4ull << 30;
  std::uint64_t depth = 1;
  bool forward = true;
  int cpus[3] = {-1, -1, -1};  // receiving, sending, discarding
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      total = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--depth" && i + 1 < argc) {
      depth = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--no-forward") {
      forward = false;
    } else if (arg == "--cpus" && i + 1 < argc &&
               std::sscanf(argv[++i], "%d,%d,%d", &cpus[0], &cpus[1], &cpus[2]) == 3) {
    } else {
      std::fprintf(stderr, "usage: receive_floor [--size BYTES] [--depth N] [--no-forward] [--cpus R,S,D]\n");
      return 2;
    }
  }
  if (total == 0) fail("--size");
  if (depth == 0) fail("--depth");
  const std::uint64_t reads = (total + kReadLength - 1) / kReadLength;
  auto read_length = [&](std::uint64_t read) { return std::min(kReadLength, total - read * kReadLength); };

  Socket listener = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), 1) != 0 ||
      ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listen");
  }
  Socket client = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  Socket server = checked(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  const int yes = 1;
  if (::setsockopt(server.fd(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0) fail("TCP_NODELAY");

  SslCtx server_ctx = server_context();
  auto disk = std::make_shared<const TestDisk>(total, 1);
  ChunkEncoder encoder(disk);
  pin_to(cpus[0]);
  std::thread sender([&] {
    pin_to(cpus[1]);
    Ssl ssl(SSL_new(server_ctx.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), server.fd()) != 1 || SSL_accept(ssl.get()) != 1) fail("server handshake");
    std::array<std::uint8_t, kRequestHeader + kRequestPayload> request{};
    std::vector<std::uint8_t> answer;
    for (std::uint64_t read = 0; read < reads; ++read) {
      read_all(ssl.get(), request.data(), kRequestHeader, "request");
      read_all(ssl.get(), request.data() + kRequestHeader, kRequestPayload, "request");
      answer.assign(kAnswerHeader, 0);
      encoder.append_chunk(0, read * kReadLength, static_cast<std::uint32_t>(read_length(read)), answer);
      write_all(ssl.get(), answer.data(), answer.size(), "answer");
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
  const std::array<std::uint8_t, kRequestHeader + kRequestPayload> request{};
  std::array<std::uint8_t, kAnswerHeader> header{};
  ThreadCpu before = thread_cpu();
  std::uint64_t asked = 0;
  for (; asked < std::min(depth, reads); ++asked) write_all(ssl.get(), request.data(), request.size(), "request");
  std::size_t filled = 0;
  for (std::uint64_t read = 0; read < reads; ++read) {
    const std::size_t data = read_length(read);
    read_all(ssl.get(), header.data(), header.size(), "receive");
    read_all(ssl.get(), reply.data() + filled, data, "receive");
    filled += data;
    if (filled + kReadLength > reply.size() || read + 1 == reads) {
      for (std::size_t sent = 0; forward && sent < filled;) {
        ssize_t n = ::send(out.fd(), reply.data() + sent, filled - sent, MSG_NOSIGNAL);
        if (n <= 0) fail("forward");
        sent += static_cast<std::size_t>(n);
      }
      filled = 0;
    }
    if (asked < reads) {
      write_all(ssl.get(), request.data(), request.size(), "request");
      ++asked;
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
