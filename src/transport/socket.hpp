#pragma once

#include <string_view>

#include "transport/stream.hpp"

namespace quenlox {

// Owns one socket descriptor and closes it when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// A borrowed descriptor as a stream: a connected socket, standard input or output, or a pipe in tests. Writes to
// a socket use MSG_NOSIGNAL, so a peer that left gives EPIPE rather than a signal; flushing does nothing, since
// nothing is buffered on the way out.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override;
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  std::expected<void, IoError> flush() override { return {}; }

 private:
  int fd_;
  bool not_socket_ = false;  // learnt from the first write: a pipe or file takes write(2)
};

// From the first call on, a read or write of a FdStream that a signal interrupts fails with ECANCELED instead of
// being retried: a process that stops wakes a thread blocked on a client with a signal. It is never undone.
void cancel_interrupted_io();

// Writes all bytes to a descriptor with plain write(2), retrying interrupted and partial writes: for the standard
// streams written a message at a time, where a send would first have to learn that the descriptor is no socket (a
// peer that left gives EPIPE, since the process ignores SIGPIPE).
std::expected<void, IoError> write_to_fd(int fd, std::string_view bytes);

}  // namespace quenlox
