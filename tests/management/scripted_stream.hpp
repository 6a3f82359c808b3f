#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "transport/stream.hpp"

namespace quenlox::test {

// A peer that hands out a fixed input, at most `max_read` bytes per read, then ends: cleanly (0) or with an error.
class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::string input, std::optional<IoError> ending = std::nullopt,
                          std::size_t max_read = std::numeric_limits<std::size_t>::max())
      : input_(std::move(input)), ending_(std::move(ending)), max_read_(max_read) {}

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override {
    ++reads_;
    if (at_ == input_.size()) {
      if (ending_) return std::unexpected(*ending_);
      return 0;
    }
    std::size_t count = std::min({buffer.size(), input_.size() - at_, max_read_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(at_), count, buffer.begin());
    at_ += count;
    return count;
  }

  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
    written_.append(bytes.begin(), bytes.end());
    return {};
  }

  std::expected<void, IoError> flush() override { return {}; }

  std::size_t consumed() const { return at_; }
  std::size_t reads() const { return reads_; }
  const std::string& written() const { return written_; }

 private:
  std::string input_;
  std::optional<IoError> ending_;
  std::size_t max_read_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
  std::string written_;
};

// The error a TLS session reports when TCP ends without the closing alert.
inline IoError unexpected_eof() {
  return IoError::with_message(IoErrorKind::UnexpectedEof, "peer closed connection without sending TLS close_notify");
}

}  // namespace quenlox::test
