#include "transport/socket.hpp"

#include <atomic>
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

namespace {

std::atomic<bool> interrupted_io_cancelled{false};

// Whether a call that failed with `error` is to be made again: only an interruption, and only while it is not
// cancelled (consulted on interruptions alone, so the usual path costs nothing).
bool retry_after(int error, bool cancellable) {
  return error == EINTR && !(cancellable && interrupted_io_cancelled.load());
}

// The failure of a call that is not retried.
IoError failure_of(int error) { return IoError::from_errno(error == EINTR ? ECANCELED : error); }

// Writes all bytes through `once` (one system call), retrying interrupted and partial writes.
template <typename Once>
std::expected<void, IoError> write_in_full(std::span<const std::uint8_t> bytes, bool cancellable, Once once) {
  while (!bytes.empty()) {
    ssize_t sent = once(bytes);
    if (sent < 0) {
      const int error = errno;
      if (retry_after(error, cancellable)) continue;
      return std::unexpected(failure_of(error));
    }
    if (sent == 0) return std::unexpected(IoError::with_message(IoErrorKind::Other, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

}  // namespace

void cancel_interrupted_io() { interrupted_io_cancelled.store(true); }

std::expected<std::size_t, IoError> FdStream::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    const int error = errno;
    if (!retry_after(error, true)) return std::unexpected(failure_of(error));
  }
}

std::expected<void, IoError> FdStream::write_all(std::span<const std::uint8_t> bytes) {
  return write_in_full(bytes, true, [this](std::span<const std::uint8_t> rest) {
    if (!not_socket_) {
      ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent >= 0 || errno != ENOTSOCK) return sent;
      not_socket_ = true;
    }
    return ::write(fd_, rest.data(), rest.size());
  });
}

std::expected<void, IoError> write_to_fd(int fd, std::string_view bytes) {
  return write_in_full(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), false,
                       [fd](std::span<const std::uint8_t> rest) { return ::write(fd, rest.data(), rest.size()); });
}

}  // namespace quenlox
