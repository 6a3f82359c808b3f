#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "transport/stream.hpp"

namespace quenlox::testing {

using Bytes = std::vector<std::uint8_t>;

// A scripted peer's bytes: each read hands out at most what is left of the current piece, as if each piece were one
// write of the peer; after the last piece the stream ends, or fails with `failure`. `on_drop` runs when it is
// destroyed, with the number of reads it served, so a test can see a reader thread let go of it.
class ScriptedSource final : public Stream {
 public:
  explicit ScriptedSource(std::vector<Bytes> pieces, std::optional<IoError> failure = std::nullopt,
                          std::function<void(std::size_t reads)> on_drop = {});
  ~ScriptedSource() override;

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override;
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  std::expected<void, IoError> flush() override { return {}; }

 private:
  std::vector<Bytes> pieces_;
  std::size_t piece_ = 0;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
  std::optional<IoError> failure_;
  std::function<void(std::size_t)> on_drop_;
};

// Keeps every write as one entry; write number `fail_at` (from 0), and every write after it, fails with `failure`.
class RecordingSink final : public Stream {
 public:
  RecordingSink() = default;
  RecordingSink(std::size_t fail_at, IoError failure) : fail_at_(fail_at), failure_(std::move(failure)) {}

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override;
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  std::expected<void, IoError> flush() override { return {}; }

  std::vector<Bytes> writes;
  std::size_t flushes = 0;
  Bytes all() const;

 private:
  std::optional<std::size_t> fail_at_;
  IoError failure_;
  std::size_t attempts_ = 0;
};

Bytes concat(std::initializer_list<Bytes> parts);

// The 28 bytes of an NBD transmission request.
Bytes nbd_request(std::uint16_t flags, std::uint16_t type, std::uint64_t handle, std::uint64_t offset,
                  std::uint32_t length, std::uint32_t magic = 0x25609513);

// Big-endian numbers, for scripting and checking NBD bytes.
Bytes be_bytes(std::uint64_t value, std::size_t width);
std::uint64_t be_value(std::span<const std::uint8_t> bytes);

}  // namespace quenlox::testing
