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

std::expected<std::size_t, IoError> FdStream::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> FdStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t sent = not_socket_ ? ::write(fd_, bytes.data(), bytes.size())
                               : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && !not_socket_) {
        not_socket_ = true;
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    if (sent == 0) return std::unexpected(IoError::with_message(IoErrorKind::Other, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

}  // namespace quenlox
