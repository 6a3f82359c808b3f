#include "transport/tcp.hpp"

#include "transport/detached.hpp"
#include "transport/wait.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

namespace quenlox {

namespace {

using Clock = std::chrono::steady_clock;

std::expected<void, IoError> set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(IoError::from_errno(errno));
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) < 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// A non-blocking connect, then a wait for its end within the time-out, which interruptions do not stretch.
std::expected<Socket, IoError> connect_one(const SocketAddress& address, std::chrono::milliseconds timeout, Cut cut,
                                           std::chrono::milliseconds io_timeout) {
  Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0), SocketWaits{io_timeout, cut});
  if (!socket.is_open()) return std::unexpected(IoError::from_errno(errno));
  if (auto set = set_blocking(socket.fd(), false); !set) return std::unexpected(set.error());
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno));
    auto ready = wait_ready(socket.fd(), POLLOUT, cut, Clock::now() + timeout);
    if (!ready) {
      if (ready.error().kind == IoErrorKind::WouldBlock) {
        return std::unexpected(IoError::with_message(IoErrorKind::TimedOut, "connection timed out"));
      }
      return std::unexpected(std::move(ready.error()));
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
    if (error != 0) return std::unexpected(IoError::from_errno(error));
    // A hang-up without an error set still leaves the socket unconnected.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
      return std::unexpected(IoError::with_message(IoErrorKind::Other, "no error set after POLLHUP"));
    }
  }
  if (auto set = set_blocking(socket.fd(), true); !set) return std::unexpected(set.error());
  return socket;
}

std::expected<void, IoError> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

using Resolved = std::expected<std::vector<SocketAddress>, IoError>;

// getaddrinfo's stream addresses, in its order. EAI_SYSTEM's errno is read on the thread that made the query.
Resolved query_resolver(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int code = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (code != 0) {
    if (code == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno));
    return std::unexpected(IoError::with_message(
        IoErrorKind::Other, fmt::format("failed to lookup address information: {}", ::gai_strerror(code))));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    SocketAddress address;
    if (entry->ai_family == AF_INET && entry->ai_addrlen == sizeof(sockaddr_in)) {
      std::memcpy(&address.storage, entry->ai_addr, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen == sizeof(sockaddr_in6)) {
      std::memcpy(&address.storage, entry->ai_addr, sizeof(sockaddr_in6));
      reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    } else {
      continue;
    }
    address.length = entry->ai_addrlen;
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

// What the caller and the query's thread share. A cut caller leaves before the query ends, so each holds it and the
// last to let go frees it. The event that wakes the caller is the caller's own, closed before its call returns: the
// thread sets it only while the caller still waits. The mutex guards that, and hands the result over as well, since
// not every checker takes an eventfd for synchronization.
struct PendingQuery {
  std::string name;
  std::uint16_t port = 0;
  std::mutex mutex;
  const CutEvent* waiting = nullptr;  // the caller's event, until it leaves
  std::optional<Resolved> result;
};

// The query on a detached thread of its own, its end an event that the wait polls beside the cut: a cut gives up the
// wait, and the query, which nothing can cut, ends unseen in its own time. Only then may descriptors outlive the call:
// the resolver's own (a socket to the name server, the hosts file), which nothing the caller holds refers to and which
// the resolver closes before it returns, within its own time-outs. Where the event or the thread cannot be had, the
// query runs here, as it does without a cut: a stop then waits for the resolver.
Resolved query_beside_cut(std::string name, std::uint16_t port, Cut cut) {
  const CutEvent done;
  const int done_fd = done.cut().fd;
  if (done_fd < 0) return query_resolver(name, port);
  auto query = std::make_shared<PendingQuery>();
  query->name = std::move(name);
  query->port = port;
  query->waiting = &done;
  auto started = start_detached([query] {
    Resolved result = query_resolver(query->name, query->port);
    std::lock_guard lock(query->mutex);
    query->result = std::move(result);
    if (query->waiting != nullptr) query->waiting->set();
  });
  if (!started) return query_resolver(query->name, port);
  auto ended = wait_ready(done_fd, POLLIN, cut, std::nullopt);
  std::lock_guard lock(query->mutex);
  query->waiting = nullptr;
  if (!ended) return std::unexpected(ended.error());
  return std::move(*query->result);
}

}  // namespace

std::expected<std::vector<SocketAddress>, IoError> resolve_host(std::string_view host, std::uint16_t port, Cut cut) {
  std::string text(host);
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(IoError::with_message(IoErrorKind::Other, "file name contained an unexpected NUL byte"));
  }
  SocketAddress literal;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&literal.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&literal.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    literal.length = sizeof(sockaddr_in);
    return std::vector<SocketAddress>{literal};
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    literal.length = sizeof(sockaddr_in6);
    return std::vector<SocketAddress>{literal};
  }
  // Without a cut there is nothing to wait beside: the query runs here.
  if (cut.fd < 0) return query_resolver(text, port);
  if (cut.is_set()) return std::unexpected(cut_error());
  return query_beside_cut(std::move(text), port, cut);
}

std::expected<Socket, TlsError> connect_addresses(const std::vector<SocketAddress>& addresses,
                                                  const TcpTimeouts& timeouts, Cut cut) {
  IoError last = IoError::with_message(IoErrorKind::NotFound, "the name resolves to no address");
  for (const SocketAddress& address : addresses) {
    auto socket = connect_one(address, timeouts.connect, cut, timeouts.io);
    if (!socket) {
      last = std::move(socket.error());
      continue;
    }
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      if (auto set = set_timeout(socket->fd(), option, timeouts.io); !set) {
        return std::unexpected(TlsError::connect(set.error()));
      }
    }
    return std::move(*socket);
  }
  return std::unexpected(TlsError::connect(std::move(last)));
}

std::expected<Socket, TlsError> connect_tcp(std::string_view host, std::uint16_t port, const TcpTimeouts& timeouts,
                                            Cut cut) {
  auto addresses = resolve_host(host, port, cut);
  if (!addresses) return std::unexpected(TlsError::connect(std::move(addresses.error())));
  return connect_addresses(*addresses, timeouts, cut);
}

}  // namespace quenlox
