/*
 * Plays back a fixed input to a reader and keeps every write, for tests that drive a client
 * against a scripted peer. Configured read, write and flush errors replace the normal result, and
 * each write and flush call is logged in order.
 */
#include "support/scripted_stream.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quenlox::testing {

// At the end of input the configured error or 0 is returned. read_piece_ caps each read: with 3,
// 10 bytes left and a 64-byte buffer, 3 are given.
std::expected<std::size_t, IoError> ScriptedStream::read_some(std::span<std::uint8_t> buffer) {
  if (position_ == input_.size()) {
    if (read_error_) return std::unexpected(*read_error_);
    return 0;
  }
  std::size_t n = std::min(buffer.size(), input_.size() - position_);
  if (read_piece_ != 0) n = std::min(n, read_piece_);
  std::memcpy(buffer.data(), input_.data() + position_, n);
  position_ += n;
  return n;
}

// Logged before the error check, so a failed write still shows, though its bytes are not kept.
std::expected<void, IoError> ScriptedStream::write_all(std::span<const std::uint8_t> bytes) {
  note(fmt::format("w{}", bytes.size()));
  if (write_error_) return std::unexpected(*write_error_);
  writes_.emplace_back(bytes.begin(), bytes.end());
  return {};
}

std::expected<void, IoError> ScriptedStream::flush() {
  note("f");
  if (flush_error_) return std::unexpected(*flush_error_);
  return {};
}

std::vector<std::uint8_t> ScriptedStream::written() const {
  std::vector<std::uint8_t> all;
  for (const auto& write : writes_) all.insert(all.end(), write.begin(), write.end());
  return all;
}

// Entries are space-separated, as in "w16 f".
void ScriptedStream::note(const std::string& entry) {
  if (!log_.empty()) log_ += ' ';
  log_ += entry;
}

}  // namespace quenlox::testing
