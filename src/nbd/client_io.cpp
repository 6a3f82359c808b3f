/*
 * Buffers the client's byte stream and turns I/O failures into NbdError. ClientReader keeps the
 * unread bytes as the window from start_ to end_ in a fixed buffer of capacity bytes, and consume
 * resets both ends to zero once the window drains, so refill only ever runs on an empty buffer.
 * read_exact and skip always drain the window before reading again. The free functions map a
 * broken pipe on write and an early end of input on read to client_left.
 */
#include "nbd/client_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlox {

ClientReader::ClientReader(std::unique_ptr<Stream> source)
    : source_(std::move(source)), buffer_(std::make_unique<std::array<std::uint8_t, capacity>>()) {}

ClientReader ClientReader::standard_input(Cut cut) {
  return ClientReader(std::make_unique<FdStream>(STDIN_FILENO, cut));
}

void ClientReader::consume(std::size_t count) {
  // Clamped to what is buffered, so consuming too much can never move start_ past end_.
  start_ += std::min(count, end_ - start_);
  if (start_ == end_) start_ = end_ = 0;
}

std::expected<std::size_t, IoError> ClientReader::read_source(std::span<std::uint8_t> out) {
  for (;;) {
    auto got = source_->read_some(out);
    // Only Interrupted is retried; success, including 0 at the end of input, and every other error
    // go back to the caller.
    if (got || got.error().kind != IoErrorKind::Interrupted) return got;
  }
}

std::expected<std::size_t, IoError> ClientReader::refill() {
  // Writing from index 0 loses nothing, because both callers refill only once start_ equals end_.
  auto got = read_source(*buffer_);
  if (got) {
    start_ = 0;
    end_ = *got;
  }
  return got;
}

std::expected<void, IoError> ClientReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t take = std::min(out.size(), end_ - start_);
    if (take > 0) {
      std::memcpy(out.data(), buffer_->data() + start_, take);
      consume(take);
      out = out.subspan(take);
      continue;
    }
    // A read at least as large as the buffer goes straight to its destination.
    bool direct = out.size() >= capacity;
    // Example: with an empty buffer, a 1000-byte read goes straight into out, while a 100-byte
    // read refills up to 896 bytes and copies from them on the next pass.
    auto got = direct ? read_source(out) : refill();
    if (!got) return std::unexpected(std::move(got.error()));
    // A read of zero bytes means the input ended before out was full.
    if (*got == 0) return std::unexpected(IoError::with_message(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    if (direct) out = out.subspan(*got);
  }
  return {};
}

std::expected<void, IoError> ClientReader::skip(std::uint64_t count) {
  while (count > 0) {
    if (start_ == end_) {
      auto got = refill();
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) return std::unexpected(IoError::of_kind(IoErrorKind::UnexpectedEof));
    }
    // The minimum is at most the buffered count, so narrowing to size_t cannot truncate.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - start_));
    consume(take);
    count -= take;
  }
  return {};
}

std::expected<void, NbdError> write_to_client(Stream& writer, std::span<const std::uint8_t> bytes) {
  auto written = writer.write_all(bytes);
  // The flush runs only when every byte was written.
  if (written) written = writer.flush();
  if (!written) {
    if (written.error().kind == IoErrorKind::BrokenPipe) return std::unexpected(NbdError::client_left());
    return std::unexpected(NbdError::io(std::move(written.error())));
  }
  return {};
}

NbdError client_read_error(IoError error) {
  if (error.kind == IoErrorKind::UnexpectedEof) return NbdError::client_left();
  return NbdError::io(std::move(error));
}

std::expected<void, NbdError> read_from_client(ClientReader& reader, std::span<std::uint8_t> buffer) {
  auto got = reader.read_exact(buffer);
  if (!got) return std::unexpected(client_read_error(std::move(got.error())));
  return {};
}

}  // namespace quenlox
