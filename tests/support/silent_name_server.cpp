/*
 * Binds a UDP socket to port 53 on a loopback address of the form 127.53.x.y, picked from the
 * process id, and writes a resolv.conf that names that address. The socket receives queries and
 * never replies to them. start must succeed before any other member is used. take_queries counts
 * and drains the datagrams that have arrived, and in_namespace builds an unshare command that
 * bind-mounts the written file over /etc/resolv.conf for one child process only.
 */
#include "support/silent_name_server.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenlox::testing {

std::expected<std::unique_ptr<SilentNameServer>, std::string> SilentNameServer::start() {
  std::unique_ptr<SilentNameServer> server(new SilentNameServer());
  server->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The socket is opened before any address is tried, so one descriptor serves every bind attempt,
  // and the destructor closes it on every failure path.
  if (server->fd_ < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  // An address of this process's own, so that tests running side by side do not meet on one.
  const unsigned pid = static_cast<unsigned>(::getpid());
  std::string bound;
  int failure = 0;
  for (unsigned attempt = 0; attempt < 8 && bound.empty(); ++attempt) {
    const std::string address = fmt::format("127.53.{}.{}", (pid >> 8) & 0xff, ((pid & 0xff) + attempt) % 254 + 1);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (::bind(server->fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
      bound = address;
    } else {
      failure = errno;
      // Only an address already in use moves on to the next candidate. Any other errno, such as a
      // permission error for a low port, ends the search and is the one reported.
      if (failure != EADDRINUSE) break;
    }
  }
  if (bound.empty()) return std::unexpected(fmt::format("cannot bind UDP port 53: {}", std::strerror(failure)));
  server->resolv_conf_ =
      server->dir_.write("resolv.conf", fmt::format("nameserver {}\noptions timeout:30 attempts:5\n", bound));
  return server;
}

SilentNameServer::~SilentNameServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t SilentNameServer::take_queries(std::chrono::milliseconds timeout) {
  pollfd entry{fd_, POLLIN, 0};
  // The wait covers only the first datagram. A timeout or a poll error returns 0 without reading
  // anything.
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  std::size_t count = 0;
  char datagram[512];
  while (::recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) ++count;
  return count;
}

// sh -c takes resolv_conf_ as $0 and the appended args as "$@". After the mount succeeds, exec
// replaces the shell with the program, and the program's exit status becomes the command's.
std::vector<std::string> SilentNameServer::in_namespace(const std::vector<std::string>& args) const {
  // unshare makes the new namespace's mounts private, so the bind mount stays within it.
  std::vector<std::string> command = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                      "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv_conf_};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace quenlox::testing
