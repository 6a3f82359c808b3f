#include "transport/socket.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlox {

namespace {

// Makes one non-blocking call until it moves at least one byte, waiting for the socket in between: the deadline is
// set once, so neither interruptions nor spurious wake-ups stretch it.
template <typename Once>
std::expected<std::size_t, IoError> within_waits(int fd, short events, const SocketWaits& waits, Once once) {
  const Deadline deadline = std::chrono::steady_clock::now() + waits.io;
  for (;;) {
    // A peer that keeps the socket ready never lets the wait below run: the cut is looked at before every call.
    if (waits.cut.is_set()) return std::unexpected(cut_error());
    const ssize_t moved = once();
    if (moved >= 0) return static_cast<std::size_t>(moved);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
    if (auto ready = wait_ready(fd, events, waits.cut, deadline); !ready) return std::unexpected(ready.error());
  }
}

// Writes all bytes through `once`, which moves some of them or fails.
template <typename Once>
std::expected<void, IoError> write_in_full(std::span<const std::uint8_t> bytes, Once once) {
  while (!bytes.empty()) {
    std::expected<std::size_t, IoError> sent = once(bytes);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent == 0) return std::unexpected(IoError::with_message(IoErrorKind::Other, "failed to write whole buffer"));
    bytes = bytes.subspan(*sent);
  }
  return {};
}

// One blocking call, made again when a signal interrupts it.
template <typename Call>
std::expected<std::size_t, IoError> uninterrupted(Call call) {
  for (;;) {
    const ssize_t moved = call();
    if (moved >= 0) return static_cast<std::size_t>(moved);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

}  // namespace

std::expected<std::size_t, IoError> receive_some(int fd, std::span<std::uint8_t> buffer, const SocketWaits& waits) {
  return within_waits(fd, POLLIN, waits, [&] { return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT); });
}

std::expected<std::size_t, IoError> send_some(int fd, std::span<const std::uint8_t> bytes, const SocketWaits& waits) {
  return within_waits(fd, POLLOUT, waits,
                      [&] { return ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    waits_ = other.waits_;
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

std::expected<std::size_t, IoError> Socket::read_some(std::span<std::uint8_t> buffer) {
  return receive_some(fd_, buffer, waits_);
}

std::expected<void, IoError> Socket::write_all(std::span<const std::uint8_t> bytes) {
  return write_in_full(bytes, [this](std::span<const std::uint8_t> rest) { return send_some(fd_, rest, waits_); });
}

FdStream::~FdStream() {
  if (nonblocking_fd_ >= 0) ::close(nonblocking_fd_);
}

void FdStream::learn_kind() {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &length) == 0) {
    kind_ = Kind::Socket;
    return;
  }
  kind_ = Kind::Other;
  struct stat info {};
  if (cut_.fd < 0 || ::fstat(fd_, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  // Opening the pipe anew gives a description of its own, which can be non-blocking without the parent's noticing.
  const std::string path = "/proc/self/fd/" + std::to_string(fd_);
  nonblocking_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

std::expected<std::size_t, IoError> FdStream::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Polled first, so that once the cut is set nothing more is read, whatever waits.
    if (cut_.fd >= 0) {
      if (auto ready = wait_ready(fd_, POLLIN, cut_, std::nullopt); !ready) return std::unexpected(ready.error());
    }
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR || (cut_.fd >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<std::size_t, IoError> FdStream::write_watched(std::span<const std::uint8_t> bytes) {
  for (;;) {
    ssize_t sent;
    if (kind_ == Kind::Socket) {
      sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (nonblocking_fd_ >= 0) {
      sent = ::write(nonblocking_fd_, bytes.data(), bytes.size());
    } else {
      // Poll promises room for PIPE_BUF bytes, no more: a larger write could block past the cut.
      if (auto ready = wait_ready(fd_, POLLOUT, cut_, std::nullopt); !ready) return std::unexpected(ready.error());
      sent = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    }
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
    if (auto ready = wait_ready(fd_, POLLOUT, cut_, std::nullopt); !ready) return std::unexpected(ready.error());
  }
}

std::expected<void, IoError> FdStream::write_all(std::span<const std::uint8_t> bytes) {
  if (kind_ == Kind::Unknown) learn_kind();
  return write_in_full(bytes, [this](std::span<const std::uint8_t> rest) -> std::expected<std::size_t, IoError> {
    if (cut_.fd >= 0) return write_watched(rest);
    return uninterrupted([&] {
      return kind_ == Kind::Socket ? ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL)
                                   : ::write(fd_, rest.data(), rest.size());
    });
  });
}

std::expected<void, IoError> write_to_fd(int fd, std::string_view bytes) {
  return write_in_full({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                       [fd](std::span<const std::uint8_t> rest) {
                         return uninterrupted([&] { return ::write(fd, rest.data(), rest.size()); });
                       });
}

}  // namespace quenlox
