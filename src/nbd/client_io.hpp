#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "nbd/nbd_error.hpp"
#include "transport/socket.hpp"
#include "transport/stream.hpp"

namespace quenlox {

// The one buffered reader of the client's requests. The handshake reads through it on the main thread, then it moves
// to the request-reader thread, so whatever it read ahead during the negotiation is not lost.
class ClientReader {
 public:
  // Room for 32 requests of 28 bytes.
  static constexpr std::size_t capacity = 896;

  explicit ClientReader(std::unique_ptr<Stream> source);
  // Standard input of the process (descriptor 0, not closed when the reader goes); the cut ends every wait for it.
  static ClientReader standard_input(Cut cut = {});

  ClientReader(ClientReader&&) noexcept = default;
  ClientReader& operator=(ClientReader&&) noexcept = default;

  // The bytes read ahead and not yet taken.
  std::span<const std::uint8_t> buffered() const { return {buffer_->data() + start_, end_ - start_}; }
  void consume(std::size_t count);

  // Fills the whole buffer: first from what is buffered, then from the source; an end of input before that is
  // UnexpectedEof.
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> out);
  // Reads and drops exactly count bytes through the buffer.
  std::expected<void, IoError> skip(std::uint64_t count);

 private:
  // One read of at most capacity bytes into the empty buffer; 0 at the end of input.
  std::expected<std::size_t, IoError> refill();
  std::expected<std::size_t, IoError> read_source(std::span<std::uint8_t> out);

  std::unique_ptr<Stream> source_;
  std::unique_ptr<std::array<std::uint8_t, capacity>> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Every write to the client: all bytes, then a flush. A broken pipe is the client having left.
std::expected<void, NbdError> write_to_client(Stream& writer, std::span<const std::uint8_t> bytes);

// Fills the whole buffer from the client; the end of input is the client having left.
std::expected<void, NbdError> read_from_client(ClientReader& reader, std::span<std::uint8_t> buffer);

// The NbdError of a failed read from the client.
NbdError client_read_error(IoError error);

}  // namespace quenlox
