/*
 * Gives every stream a read that fills the whole buffer by looping over its own read_some.
 */
#include "transport/stream.hpp"

namespace quenlox {

std::expected<void, IoError> Stream::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto got = read_some(buffer);
    if (!got) {
      // Interrupted reads are retried; an end before the buffer is full is UnexpectedEof, never a
      // partial success.
      if (got.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) return std::unexpected(IoError::with_message(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    buffer = buffer.subspan(*got);
  }
  return {};
}

}  // namespace quenlox
