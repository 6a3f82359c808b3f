/*
 * Test streams for NBD code: a scripted source that replays a peer's writes piece by piece, a sink
 * that records writes or fails them by count, and big-endian byte builders for NBD requests.
 */
#include "support/nbd_streams.hpp"

#include <algorithm>
#include <cstring>

namespace quenlox::testing {

ScriptedSource::ScriptedSource(std::vector<Bytes> pieces, std::optional<IoError> failure,
                               std::function<void(std::size_t)> on_drop)
    : pieces_(std::move(pieces)), failure_(std::move(failure)), on_drop_(std::move(on_drop)) {}

ScriptedSource::~ScriptedSource() {
  if (on_drop_) on_drop_(reads_);
}

std::expected<std::size_t, IoError> ScriptedSource::read_some(std::span<std::uint8_t> buffer) {
  ++reads_;
  // Skips pieces already handed out and empty ones, so an empty piece never makes a read return 0
  // before the script ends.
  while (piece_ < pieces_.size() && at_ == pieces_[piece_].size()) {
    ++piece_;
    at_ = 0;
  }
  if (piece_ == pieces_.size()) {
    if (failure_) return std::unexpected(*failure_);
    return 0;
  }
  // A buffer smaller than the piece takes its start; e.g. a 10-byte piece read through 4-byte
  // buffers gives 4, 4, 2.
  std::size_t take = std::min(buffer.size(), pieces_[piece_].size() - at_);
  std::memcpy(buffer.data(), pieces_[piece_].data() + at_, take);
  at_ += take;
  return take;
}

std::expected<void, IoError> ScriptedSource::write_all(std::span<const std::uint8_t>) {
  return std::unexpected(IoError::of_kind(IoErrorKind::Other));
}

std::expected<std::size_t, IoError> RecordingSink::read_some(std::span<std::uint8_t>) { return 0; }

std::expected<void, IoError> RecordingSink::write_all(std::span<const std::uint8_t> bytes) {
  // attempts_ counts only while fail_at_ is set; with fail_at 2, writes 0 and 1 are kept and every
  // later one fails unrecorded.
  if (fail_at_ && attempts_++ >= *fail_at_) return std::unexpected(failure_);
  writes.emplace_back(bytes.begin(), bytes.end());
  return {};
}

Bytes RecordingSink::all() const {
  Bytes out;
  for (const auto& write : writes) out.insert(out.end(), write.begin(), write.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes be_bytes(std::uint64_t value, std::size_t width) {
  Bytes out(width);
  // Fills from the last byte backwards, so be_bytes(0x0102, 4) is 00 00 01 02; bytes above `width`
  // are dropped.
  for (std::size_t i = width; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

std::uint64_t be_value(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (auto byte : bytes) value = (value << 8) | byte;
  return value;
}

Bytes nbd_request(std::uint16_t flags, std::uint16_t type, std::uint64_t handle, std::uint64_t offset,
                  std::uint32_t length, std::uint32_t magic) {
  return concat({be_bytes(magic, 4), be_bytes(flags, 2), be_bytes(type, 2), be_bytes(handle, 8), be_bytes(offset, 8),
                 be_bytes(length, 4)});
}

}  // namespace quenlox::testing
