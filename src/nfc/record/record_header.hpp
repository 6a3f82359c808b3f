#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quenlox {

inline constexpr std::uint32_t kRecordMagic = 0xa100da7a;
inline constexpr std::size_t kRecordHeaderSize = 16;
inline constexpr std::size_t kLegacyMessageSize = 264;
// The most bytes the client takes from one announcement of the host (a payload, a text, chunk data).
inline constexpr std::uint32_t kMaxAnnouncedBytes = 1048576;

// Fixed body sizes: the least a reply must hold, the exact size of a request.
inline constexpr std::size_t kErrorBodySize = 16;
inline constexpr std::size_t kOpenReplySize = 60;
inline constexpr std::size_t kReadRequestSize = 44;
inline constexpr std::size_t kReadReplySize = 44;

// Record opcodes.
namespace opcode {
inline constexpr std::uint32_t kError = 1;
inline constexpr std::uint32_t kSetup = 2;
inline constexpr std::uint32_t kEnd = 3;
inline constexpr std::uint32_t kOpen = 4;
inline constexpr std::uint32_t kClose = 5;
inline constexpr std::uint32_t kRead = 7;
inline constexpr std::uint32_t kSetupSecond = 9;
inline constexpr std::uint32_t kSetupThird = 22;
}  // namespace opcode

// Types of legacy messages after the handshake.
namespace legacy_type {
inline constexpr std::uint32_t kEnd = 4;
inline constexpr std::uint32_t kError = 20;
inline constexpr std::uint32_t kOpen = 21;
inline constexpr std::uint32_t kOpenReply = 22;
inline constexpr std::uint32_t kClose = 24;
inline constexpr std::uint32_t kRead = 46;
}  // namespace legacy_type

// The three words of a record header that follow the magic.
struct RecordHeader {
  std::uint32_t opcode = 0;
  std::uint32_t length = 0;  // payload bytes after the header; a trailer is not counted
  std::uint32_t sequence = 0;

  friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

// A header as it came: the word found where the magic belongs, and the rest.
struct WireRecordHeader {
  std::uint32_t magic = 0;
  RecordHeader header;
};

std::array<std::uint8_t, kRecordHeaderSize> encode_record_header(const RecordHeader& header);
WireRecordHeader decode_record_header(std::span<const std::uint8_t, kRecordHeaderSize> bytes);

// A zeroed legacy message of the given type.
std::array<std::uint8_t, kLegacyMessageSize> legacy_message(std::uint32_t type);

}  // namespace quenlox
