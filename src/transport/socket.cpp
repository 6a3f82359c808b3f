#include "transport/socket.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace quenlox {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<std::size_t, IoError> SocketStream::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> SocketStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that left must give EPIPE, never a signal.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (sent == 0) return std::unexpected(IoError::with_message(IoErrorKind::Other, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

}  // namespace quenlox
