#include "transport/tcp.hpp"

#include <cerrno>
#include <chrono>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  FdStream stream(socket->fd());
  std::uint8_t byte;
  auto got = stream.read_some({&byte, 1});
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

}  // namespace
}  // namespace quenlox
