#include "transport/tcp.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/descriptors.hpp"
#include "support/silent_name_server.hpp"
#include "transport/stream.hpp"

namespace quenlox {
namespace {

using std::chrono::milliseconds;

// A loopback socket bound to a free port; listening or not, as the test needs.
struct Loopback {
  Socket socket;
  std::uint16_t port = 0;
  SocketAddress address;

  explicit Loopback(int family = AF_INET, int backlog = 16, bool listening = true) {
    socket = Socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      address.length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), address.length), 0);
    socklen_t length = address.length;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), &length);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port);
    if (listening) {
      EXPECT_EQ(::listen(socket.fd(), backlog), 0);
    }
  }
};

milliseconds socket_timeout(const Socket& socket, int option) {
  timeval value{};
  socklen_t length = sizeof value;
  ::getsockopt(socket.fd(), SOL_SOCKET, option, &value, &length);
  return milliseconds(value.tv_sec * 1000 + value.tv_usec / 1000);
}

TEST(ConnectTcp, ConnectedSocketGetsSixtySecondTimeoutsAndCloseOnExec) {
  Loopback peer;
  auto socket = connect_tcp("127.0.0.1", peer.port);
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_EQ(socket_timeout(*socket, SO_RCVTIMEO), milliseconds(60'000));
  EXPECT_EQ(socket_timeout(*socket, SO_SNDTIMEO), milliseconds(60'000));
  EXPECT_NE(::fcntl(socket->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(socket->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ConnectTcp, RefusedPortGivesTheOsErrorForm) {
  Loopback closed(AF_INET, 0, false);
  auto socket = connect_tcp("127.0.0.1", closed.port);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().kind, TlsError::Kind::Connect);
  EXPECT_EQ(socket.error().message(), "could not connect: Connection refused (os error 111)");
}

TEST(ConnectTcp, NameThatDoesNotResolve) {
  auto socket = connect_tcp("no-such-host.invalid", 443);
  ASSERT_FALSE(socket);
  EXPECT_TRUE(socket.error().message().starts_with("could not connect: failed to lookup address information: "))
      << socket.error().message();
}

TEST(ConnectTcp, Ipv6LiteralWithoutBrackets) {
  Loopback peer(AF_INET6);
  auto addresses = resolve_host("::1", peer.port);
  ASSERT_TRUE(addresses);
  ASSERT_EQ(addresses->size(), 1u);
  auto socket = connect_tcp("::1", peer.port);
  EXPECT_TRUE(socket) << socket.error().message();
}

TEST(ConnectTcp, SilentPeerReadsAsTimedOut) {
  Loopback peer;  // never accepts, never writes
  auto socket = connect_tcp("127.0.0.1", peer.port, {milliseconds(1000), milliseconds(200)});
  ASSERT_TRUE(socket) << socket.error().message();
  std::uint8_t byte;
  auto got = socket->read_some({&byte, 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(io_error_text(got.error()), "timed out");
}

TEST(ConnectAddresses, KeepsTheLastErrorAndStopsAtTheFirstSuccess) {
  Loopback refusing(AF_INET, 0, false);
  Loopback accepting;
  // A listener with a full accept queue drops further connection attempts, so they stay silent.
  Loopback full(AF_INET, 0);
  auto filler = connect_addresses({full.address}, {});
  ASSERT_TRUE(filler);

  auto timed_out = connect_addresses({refusing.address, full.address}, {milliseconds(300), milliseconds(1000)});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "could not connect: timed out");

  auto first = connect_addresses({accepting.address, refusing.address}, {});
  EXPECT_TRUE(first);
  auto second = connect_addresses({refusing.address, accepting.address}, {});
  EXPECT_TRUE(second);

  auto none = connect_addresses({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not connect: the name resolves to no address");
}

// A signal that interrupts the wait (its handler restarts nothing) does not move the deadline: a read of a silent
// peer fails when its time-out is up, however often it is interrupted.
TEST(ConnectTcp, InterruptionsDoNotStretchTheIoTimeOut) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
  Loopback peer;
  auto socket = connect_tcp("127.0.0.1", peer.port, {milliseconds(1000), milliseconds(1000)});
  ASSERT_TRUE(socket) << socket.error().message();
  std::atomic<bool> done{false};
  const pthread_t reader = ::pthread_self();
  std::thread interrupter([&] {
    for (int i = 0; i < 50 && !done; ++i) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  std::uint8_t byte;
  auto got = socket->read_some({&byte, 1});
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(io_error_text(got.error()), "timed out");
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LT(took, milliseconds(3000));
}

// A name lookup beside a cut leaves nothing open once it has returned, whatever its thread is still doing: the count
// is taken at once, without a wait, since the resolver closes its own descriptors before the thread wakes the caller.
TEST(ResolveHost, ALookupBesideACutLeavesNoDescriptorOpen) {
  CutEvent event;
  const std::size_t descriptors = testing::open_descriptors();
  for (int i = 0; i < 50; ++i) {
    auto addresses = resolve_host("localhost", 443, event.cut());
    ASSERT_TRUE(addresses) << addresses.error().text();
    ASSERT_EQ(testing::open_descriptors(), descriptors) << "after lookup " << i;
  }
}

// A cut ends a connect under way, a read and a write at once, with ECANCELED.
TEST(ConnectTcp, ACutEndsEveryWaitOfTheSocket) {
  enum class Wait { Connect, Read, Write };
  for (Wait wait : {Wait::Connect, Wait::Read, Wait::Write}) {
    SCOPED_TRACE(static_cast<int>(wait));
    // A listener with a full accept queue leaves further connection attempts unanswered.
    Loopback full(AF_INET, 0);
    auto filler = connect_addresses({full.address}, {});
    ASSERT_TRUE(filler);
    Loopback peer;  // accepts (in its queue), never reads or writes
    CutEvent event;
    const auto started = std::chrono::steady_clock::now();
    std::thread cutter([&] {
      std::this_thread::sleep_for(milliseconds(200));
      event.set();
    });
    std::optional<IoError> failure;
    if (wait == Wait::Connect) {
      auto socket = connect_addresses({full.address}, {}, event.cut());
      ASSERT_FALSE(socket);
      EXPECT_EQ(socket.error().kind, TlsError::Kind::Connect);
      failure = socket.error().error;
    } else {
      auto socket = connect_tcp("127.0.0.1", peer.port, {}, event.cut());
      ASSERT_TRUE(socket);
      if (wait == Wait::Read) {
        std::uint8_t byte;
        if (auto got = socket->read_some({&byte, 1}); !got) failure = got.error();
      } else {
        const std::vector<std::uint8_t> lot(64 << 20);
        if (auto sent = socket->write_all(lot); !sent) failure = sent.error();
      }
    }
    cutter.join();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text(), "Operation canceled (os error 125)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000));
  }
}

// Runs `body` in a child process with a mount namespace of its own, where `resolv_conf` is /etc/resolv.conf (a
// namespace is entered only by a process of one thread), and gives what it returned: "skip: ..." where the namespace
// cannot be made, nothing when the child has not ended within `timeout` (it is killed then).
std::optional<std::string> in_resolver_namespace(const std::string& resolv_conf,
                                                 const std::function<std::string()>& body, milliseconds timeout) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "skip: pipe: " + std::string(std::strerror(errno));
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      report = "skip: no private resolv.conf: " + std::string(std::strerror(errno));
    } else {
      report = body();
    }
    for (std::string_view left = report; !left.empty();) {
      const ssize_t n = ::write(pipe_fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) == 0) break;
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) report.append(buffer, static_cast<std::size_t>(n));
    ended = n == 0 || (n < 0 && errno != EINTR);
  }
  ::close(pipe_fds[0]);
  if (!ended) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!ended) return std::nullopt;
  return report;
}

// A cut ends a name lookup that the resolver never answers, and a cut set before the call starts none; an address
// literal asks no resolver at all. The resolver's one name server reads every query and answers none.
TEST(ConnectTcp, ACutEndsANameLookupThatIsNeverAnswered) {
  auto server = testing::SilentNameServer::start();
  if (!server) GTEST_SKIP() << server.error();
  Loopback closed(AF_INET, 0, false);
  struct Case {
    std::string host;
    std::optional<milliseconds> cut_after;  // none: set before the call
    std::string message;
    bool asks;  // whether a query reaches the name server
  };
  const std::string cut = "could not connect: Operation canceled (os error 125)";
  // The lookup left under way goes last, lest its queries be counted for another case.
  const std::vector<Case> cases = {
      {"vcenter.quenlox.test", std::nullopt, cut, false},
      {"127.0.0.1", milliseconds(500), "could not connect: Connection refused (os error 111)", false},
      {"vcenter.quenlox.test", milliseconds(500), cut, true},
  };
  auto report = in_resolver_namespace(
      (*server)->resolv_conf(),
      [&] {
        std::ostringstream lines;
        for (const Case& c : cases) {
          CutEvent event;
          if (!c.cut_after) event.set();
          // Taken before the cutter starts its sleep, so the time measured is never shorter than the cut's.
          const auto started = std::chrono::steady_clock::now();
          std::thread cutter([&] {
            if (c.cut_after) std::this_thread::sleep_for(*c.cut_after);
            event.set();
          });
          auto socket = connect_tcp(c.host, closed.port, {}, event.cut());
          const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
          cutter.join();
          const std::size_t queries = (*server)->take_queries(milliseconds(200));
          lines << took.count() << ' ' << queries << ' '
                << (socket ? "connected" : socket.error().message()) << '\n';
        }
        return lines.str();
      },
      milliseconds(10'000));
  ASSERT_TRUE(report.has_value()) << "a lookup was still under way 10 s after its cut";
  if (report->starts_with("skip: ")) GTEST_SKIP() << report->substr(6);
  std::istringstream lines(*report);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.cut_after ? " cut later" : " cut before"));
    long took_ms = -1;
    std::size_t queries = 0;
    std::string message;
    lines >> took_ms >> queries >> std::ws;
    std::getline(lines, message);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(queries > 0, c.asks) << queries << " queries";
    const long cut_ms = c.cut_after && c.asks ? c.cut_after->count() : 0;
    EXPECT_GE(took_ms, cut_ms);
    EXPECT_LT(took_ms, cut_ms + 400);
  }
}

}  // namespace
}  // namespace quenlox
