#pragma once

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

// The stream view of a connected socket (borrowed): reads and writes go straight to it, flush does nothing.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override;
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  std::expected<void, IoError> flush() override { return {}; }

 private:
  int fd_;
};

}  // namespace quenlox
