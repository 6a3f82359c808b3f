/*
 * Binds a loopback TCP socket to a port the kernel picks (port 0) without listening, then reads
 * the chosen port back with getsockname. A failed bind or lookup fails the test and leaves port 0.
 */
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace quenlox::testing {

RefusingPort refusing_port() {
  RefusingPort refusing{Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(refusing.socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(refusing.socket.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  refusing.port = ntohs(address.sin_port);
  return refusing;
}

}  // namespace quenlox::testing
