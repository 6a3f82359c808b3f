#include "nfc/chunk.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

namespace quenlox {

namespace {

constexpr std::size_t kStagingSize = 32768;
constexpr std::size_t kSkipzHeaderSize = 8;
constexpr std::size_t kSegmentHeaderSize = 8;

ChunkError decode_error(ChunkError::Kind kind, const ChunkHeader& header) {
  ChunkError error;
  error.kind = kind;
  error.chunk_offset = header.chunk_offset;
  error.chunk_size = header.chunk_size;
  return error;
}

ChunkError wire_error(ChunkError::Kind kind, const ChunkHeader& header, std::size_t wire_length) {
  ChunkError error = decode_error(kind, header);
  error.wire_length = wire_length;
  return error;
}

// A code 3 chunk is taken as skipz only when its first word repeats chunk_size; otherwise it is raw bytes.
bool is_raw(const ChunkHeader& header, std::span<const std::uint8_t> wire) {
  if (header.compression == chunk_code::kNone) return true;
  return header.compression == chunk_code::kSkipz &&
         (wire.size() < 4 || load_u32_le(wire, 0) != header.chunk_size);
}

bool is_known(std::uint32_t code) {
  return code == chunk_code::kNone || code == chunk_code::kZlib || code == chunk_code::kSkipz;
}

// The checks that come before any output is touched: the code, and a raw chunk's length.
std::expected<void, ChunkError> check_before_output(const ChunkHeader& header, std::span<const std::uint8_t> wire) {
  if (!is_known(header.compression)) {
    ChunkError error = decode_error(ChunkError::Kind::UnknownCompression, header);
    error.code = header.compression;
    return std::unexpected(std::move(error));
  }
  if (is_raw(header, wire) && wire.size() != header.chunk_size) {
    return std::unexpected(wire_error(ChunkError::Kind::WireLengthMismatch, header, wire.size()));
  }
  return {};
}

void check_destination(const ChunkHeader& header, std::span<const std::uint8_t> out) {
  if (out.size() != header.chunk_size) {
    invariant_broken(fmt::format("a chunk of {} bytes was to be decoded into {} bytes", header.chunk_size, out.size()));
  }
}

class Inflater {
 public:
  Inflater() { status_ = inflateInit(&stream_); }
  ~Inflater() {
    if (status_ == Z_OK) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  int init_status() const { return status_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  int status_;
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// One whole-buffer decompressor per thread, made on first use and reused: it keeps no data between chunks. Null if
// it could not be made; zlib then decodes every chunk.
libdeflate_decompressor* whole_buffer_decompressor() {
  thread_local const std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
      libdeflate_alloc_decompressor());
  return decompressor.get();
}

std::expected<void, ChunkError> apply_skipz(const ChunkHeader& header, std::span<const std::uint8_t> wire,
                                            std::span<std::uint8_t> out) {
  // Gaps between segments are zero. Only the gaps are filled, since the segments cover most of a chunk: `written`
  // is where the bytes written so far (zeros or segments) end.
  std::size_t written = 0;
  if (wire.size() < kSkipzHeaderSize) {
    return std::unexpected(wire_error(ChunkError::Kind::SkipzTruncated, header, wire.size()));
  }
  std::size_t at = kSkipzHeaderSize;
  while (at < wire.size()) {
    const std::size_t remaining = wire.size() - at;
    if (remaining < kSegmentHeaderSize) {
      return std::unexpected(wire_error(ChunkError::Kind::SkipzTruncated, header, wire.size()));
    }
    const std::uint32_t segment_offset = load_u32_le(wire, at);
    const std::uint32_t segment_size = load_u32_le(wire, at + 4);
    if (std::uint64_t{segment_offset} + segment_size > header.chunk_size) {
      ChunkError error = decode_error(ChunkError::Kind::SkipzSegmentPastEnd, header);
      error.segment_offset = segment_offset;
      error.segment_size = segment_size;
      return std::unexpected(std::move(error));
    }
    if (std::uint64_t{segment_size} + kSegmentHeaderSize > remaining) {
      return std::unexpected(wire_error(ChunkError::Kind::SkipzTruncated, header, wire.size()));
    }
    if (segment_offset > written) std::memset(out.data() + written, 0, segment_offset - written);
    // An empty segment copies nothing; in an empty chunk there is not even a buffer to point into.
    if (segment_size != 0) {
      std::memcpy(out.data() + segment_offset, wire.data() + at + kSegmentHeaderSize, segment_size);
    }
    written = std::max<std::size_t>(written, std::size_t{segment_offset} + segment_size);
    at += kSegmentHeaderSize + segment_size;
  }
  if (out.size() > written) std::memset(out.data() + written, 0, out.size() - written);
  return {};
}

}  // namespace

// Reads inflated bytes into `out` until the stream ends or chunk_size + 1 bytes came; the one byte past chunk_size
// goes to a scratch byte, so that a stream that inflates to more is told apart without a larger buffer.
std::expected<void, ChunkError> inflate_zlib_chunk(const ChunkHeader& header, std::span<const std::uint8_t> wire,
                                                   std::span<std::uint8_t> out) {
  check_destination(header, out);
  auto failed = [&](const char* reason) {
    ChunkError error = decode_error(ChunkError::Kind::InflateFailed, header);
    error.reason = reason;
    return std::unexpected(std::move(error));
  };
  Inflater inflater;
  if (inflater.init_status() != Z_OK) return failed(zError(inflater.init_status()));
  z_stream& zs = inflater.stream();
  // The inflater reads the wire bytes through a staging buffer of its own, 32 KiB at a time.
  const auto staging = std::make_unique<std::uint8_t[]>(kStagingSize);
  const std::uint64_t limit = std::uint64_t{header.chunk_size} + 1;
  std::uint64_t produced = 0;
  std::size_t taken = 0;
  std::uint8_t beyond = 0;
  bool ended = false;
  while (produced < limit) {
    if (zs.avail_in == 0 && taken < wire.size()) {
      const std::size_t n = std::min(kStagingSize, wire.size() - taken);
      std::memcpy(staging.get(), wire.data() + taken, n);
      taken += n;
      zs.next_in = staging.get();
      zs.avail_in = static_cast<uInt>(n);
    }
    if (produced < header.chunk_size) {
      zs.next_out = out.data() + produced;
      zs.avail_out = static_cast<uInt>(header.chunk_size - produced);
    } else {
      zs.next_out = &beyond;
      zs.avail_out = 1;
    }
    const uInt room = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (rc == Z_OK) continue;
    // No progress with output room left: the input ran out before the stream's end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && taken == wire.size()) return failed("incomplete deflate stream");
    if (rc == Z_MEM_ERROR) return failed(zError(rc));
    return failed("corrupt deflate stream");
  }
  if (!ended || produced != header.chunk_size) {
    ChunkError error = decode_error(ChunkError::Kind::InflatedLengthMismatch, header);
    error.inflated_length = produced;
    return std::unexpected(std::move(error));
  }
  return {};
}

ChunkError ChunkError::base_offset_mismatch(std::uint64_t read_offset, std::uint64_t base_offset) {
  ChunkError error;
  error.kind = Kind::BaseOffsetMismatch;
  error.read_offset = read_offset;
  error.base_offset = base_offset;
  return error;
}

ChunkError ChunkError::total_length_mismatch(std::uint32_t read_length, std::uint32_t total_length) {
  ChunkError error;
  error.kind = Kind::TotalLengthMismatch;
  error.read_length = read_length;
  error.total_length = total_length;
  return error;
}

ChunkError ChunkError::ends_past_read(std::uint32_t chunk_offset, std::uint32_t chunk_size,
                                      std::uint32_t total_length) {
  ChunkError error;
  error.kind = Kind::EndsPastRead;
  error.chunk_offset = chunk_offset;
  error.chunk_size = chunk_size;
  error.total_length = total_length;
  return error;
}

ChunkError ChunkError::overlap(std::uint32_t chunk_offset, std::uint32_t chunk_size) {
  ChunkError error;
  error.kind = Kind::Overlap;
  error.chunk_offset = chunk_offset;
  error.chunk_size = chunk_size;
  return error;
}

ChunkError ChunkError::answers_too_large(std::uint32_t chunk_offset, std::uint32_t chunk_size,
                                         std::uint32_t read_length, std::uint64_t limit) {
  ChunkError error;
  error.kind = Kind::AnswersTooLarge;
  error.chunk_offset = chunk_offset;
  error.chunk_size = chunk_size;
  error.read_length = read_length;
  error.wire_length = limit;
  return error;
}

std::string ChunkError::message() const {
  switch (kind) {
    case Kind::BaseOffsetMismatch:
      return fmt::format("chunk: base offset {} answers a read at offset {}", base_offset, read_offset);
    case Kind::TotalLengthMismatch:
      return fmt::format("chunk: total length {} answers a read of {} bytes", total_length, read_length);
    case Kind::EndsPastRead:
      return fmt::format("chunk: {} bytes at offset {} end past the {} bytes read", chunk_size, chunk_offset,
                         total_length);
    case Kind::Overlap:
      return fmt::format("chunk: {} bytes at offset {} overlap a chunk already received", chunk_size, chunk_offset);
    case Kind::UnknownCompression:
      return fmt::format("chunk: {} bytes at offset {} came with compression {}, which is not decoded", chunk_size,
                         chunk_offset, code);
    case Kind::WireLengthMismatch:
      return fmt::format("chunk: {} bytes at offset {} came as {} bytes on the wire", chunk_size, chunk_offset,
                         wire_length);
    case Kind::InflateFailed:
      return fmt::format("chunk: {} bytes at offset {}: the zlib stream does not inflate: {}", chunk_size,
                         chunk_offset, reason);
    case Kind::InflatedLengthMismatch:
      return fmt::format("chunk: {} bytes at offset {} inflate to {} bytes", chunk_size, chunk_offset,
                         inflated_length);
    case Kind::SkipzTruncated:
      return fmt::format("chunk: {} bytes at offset {}: the skipz stream of {} bytes ends inside a header or a segment",
                         chunk_size, chunk_offset, wire_length);
    case Kind::SkipzSegmentPastEnd:
      return fmt::format("chunk: {} bytes at offset {}: a skipz segment of {} bytes at offset {} ends past the chunk",
                         chunk_size, chunk_offset, segment_size, segment_offset);
    case Kind::AnswersTooLarge:
      return fmt::format("chunk: {} bytes at offset {}: the answers to a read of {} bytes took more than {} bytes on "
                         "the wire",
                         chunk_size, chunk_offset, read_length, wire_length);
  }
  return {};
}

std::expected<void, ChunkError> decode_chunk_into(const ChunkHeader& header, std::span<const std::uint8_t> wire,
                                                  std::span<std::uint8_t> out) {
  check_destination(header, out);
  if (auto checked = check_before_output(header, wire); !checked) return checked;
  if (is_raw(header, wire)) {
    if (!wire.empty()) std::memcpy(out.data(), wire.data(), wire.size());
    return {};
  }
  if (header.compression == chunk_code::kZlib) {
    // libdeflate decodes a whole stream in one call at about twice zlib's speed, but only says whether it could;
    // whenever it refuses, zlib decodes the chunk again, so that every failure reads as zlib's own.
    libdeflate_decompressor* decompressor = whole_buffer_decompressor();
    if (decompressor != nullptr && libdeflate_zlib_decompress(decompressor, wire.data(), wire.size(), out.data(),
                                                              out.size(), nullptr) == LIBDEFLATE_SUCCESS) {
      return {};
    }
    return inflate_zlib_chunk(header, wire, out);
  }
  return apply_skipz(header, wire, out);
}

std::expected<ByteBuffer, ChunkError> decode_chunk(const ChunkHeader& header, std::span<const std::uint8_t> wire) {
  // Nothing is allocated for a chunk that fails before its output is made.
  if (auto checked = check_before_output(header, wire); !checked) return std::unexpected(std::move(checked.error()));
  ByteBuffer out(header.chunk_size);
  if (auto decoded = decode_chunk_into(header, wire, out); !decoded) return std::unexpected(std::move(decoded.error()));
  return out;
}

}  // namespace quenlox
