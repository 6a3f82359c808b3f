#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/stream.hpp"

namespace quenlox::testing {

// An in-memory peer: reads take the bytes it was given, then see the end of input (or a set error); every write_all
// and flush is recorded, so tests can check exactly how a message left.
class ScriptedStream final : public Stream {
 public:
  ScriptedStream() = default;
  explicit ScriptedStream(std::vector<std::uint8_t> input) : input_(std::move(input)) {}

  // Appends bytes for the client to read.
  void feed(std::span<const std::uint8_t> bytes) { input_.insert(input_.end(), bytes.begin(), bytes.end()); }
  // Once the input is used up, reads fail with this error instead of reporting the end.
  void fail_reads_with(IoError error) { read_error_ = std::move(error); }
  void fail_writes_with(IoError error) { write_error_ = std::move(error); }
  void fail_flushes_with(IoError error) { flush_error_ = std::move(error); }
  // Each read hands out at most this many bytes.
  void limit_reads_to(std::size_t bytes) { read_piece_ = bytes; }

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override;
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  std::expected<void, IoError> flush() override;

  // Each write_all, in order.
  const std::vector<std::vector<std::uint8_t>>& writes() const { return writes_; }
  // Everything written, as one byte string.
  std::vector<std::uint8_t> written() const;
  // The operations in order: "w{size}" per write_all, "f" per flush, joined by blanks.
  const std::string& log() const { return log_; }
  std::size_t consumed() const { return position_; }
  std::size_t unread() const { return input_.size() - position_; }

 private:
  void note(const std::string& entry);

  std::vector<std::uint8_t> input_;
  std::size_t position_ = 0;
  std::size_t read_piece_ = 0;
  std::optional<IoError> read_error_;
  std::optional<IoError> write_error_;
  std::optional<IoError> flush_error_;
  std::vector<std::vector<std::uint8_t>> writes_;
  std::string log_;
};

}  // namespace quenlox::testing
