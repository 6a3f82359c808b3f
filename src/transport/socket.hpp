#pragma once

#include <chrono>
#include <string_view>

#include "transport/stream.hpp"
#include "transport/wait.hpp"

namespace quenlox {

// How long each read or write of a host connection may wait for the peer, and what cuts the wait short.
struct SocketWaits {
  std::chrono::milliseconds io{60'000};
  Cut cut;
};

// One receive of at most buffer.size() bytes, 0 once the peer has ended; waits at most `waits.io` for the first
// byte, counted from the call, whatever interrupts it. A time-out is EAGAIN ("timed out"), a cut ECANCELED.
std::expected<std::size_t, IoError> receive_some(int fd, std::span<std::uint8_t> buffer, const SocketWaits& waits);
// Sends at least one byte of `bytes` within the same limits, never raising SIGPIPE.
std::expected<std::size_t, IoError> send_some(int fd, std::span<const std::uint8_t> bytes, const SocketWaits& waits);

// Owns one connected socket, closed when dropped, and is the stream of its bare bytes, each read and write bounded
// by its waits.
class Socket final : public Stream {
 public:
  Socket() = default;
  explicit Socket(int fd, SocketWaits waits = {}) : fd_(fd), waits_(waits) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_), waits_(other.waits_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override { close(); }

  int fd() const { return fd_; }
  const SocketWaits& waits() const { return waits_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override;
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  std::expected<void, IoError> flush() override { return {}; }

 private:
  int fd_ = -1;
  SocketWaits waits_;
};

// A borrowed descriptor as a stream: standard input or output (a socket, a pipe or anything else), or a pipe in
// tests. Writes to a socket never raise SIGPIPE: a peer that left gives EPIPE. Nothing is buffered on the way out.
//
// With a cut, every wait for the descriptor also watches the cut and ends when it is set, on sockets and pipes
// alike, without making the descriptor non-blocking (it is shared with the parent): a socket is written with
// MSG_DONTWAIT, a pipe through a non-blocking description of its own or in pieces that poll promised room for.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd, Cut cut = {}) : fd_(fd), cut_(cut) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override;
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  std::expected<void, IoError> flush() override { return {}; }

 private:
  enum class Kind { Unknown, Socket, Other };
  // One write of some bytes once the descriptor can take them without blocking.
  std::expected<std::size_t, IoError> write_watched(std::span<const std::uint8_t> bytes);
  void learn_kind();

  int fd_;
  Cut cut_;
  Kind kind_ = Kind::Unknown;     // learnt from the first write: a socket takes send(2)
  int nonblocking_fd_ = -1;       // a pipe's own non-blocking description, when one could be opened
};

// Writes all bytes to a descriptor with plain write(2), retrying interrupted and partial writes: for the standard
// streams written a message at a time, where a send would first have to learn that the descriptor is no socket (a
// peer that left gives EPIPE, since the process ignores SIGPIPE).
std::expected<void, IoError> write_to_fd(int fd, std::string_view bytes);

}  // namespace quenlox
