#include "serve/serve_state.hpp"

#include <algorithm>
#include <cstring>

#include "nbd/client_io.hpp"
#include "nbd/wire.hpp"

namespace quenlox {

namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// What the host may send in answer to one read: far more than a read in chunks of one byte takes (61 bytes a byte,
// a little more with skipz), and always one record of the largest size, but not chunks without end, empty ones
// among them, each of which costs a record.
std::uint64_t answer_limit(std::uint32_t read_length) {
  return 128 * std::uint64_t{read_length} + kRecordHeaderSize + 2 * std::uint64_t{kMaxAnnouncedBytes};
}

struct Match {
  PendingReply* reply = nullptr;
  HostRead* read = nullptr;
};

// The reply and host read with the given number among the reads in flight, or the number in flight.
std::expected<Match, std::size_t> find_in_flight(std::vector<PendingReply>& pending, std::size_t index) {
  std::size_t number = 0;
  for (auto& reply : pending) {
    for (auto& read : reply.reads) {
      if (!is_in_flight(read)) continue;
      if (number == index) return Match{&reply, &read};
      ++number;
    }
  }
  return std::unexpected(number);
}

std::expected<void, ChunkError> check_chunk(const HostRead& read, const ChunkHeader& header) {
  if (header.base_offset != read.plan.offset) {
    return std::unexpected(ChunkError::base_offset_mismatch(read.plan.offset, header.base_offset));
  }
  if (header.total_length != read.plan.length) {
    return std::unexpected(ChunkError::total_length_mismatch(read.plan.length, header.total_length));
  }
  std::uint32_t chunk_end = header.chunk_offset + header.chunk_size;
  if (chunk_end < header.chunk_offset || chunk_end > header.total_length) {
    return std::unexpected(ChunkError::ends_past_read(header.chunk_offset, header.chunk_size, header.total_length));
  }
  if (read.plan.received.overlaps(header.chunk_offset, chunk_end)) {
    return std::unexpected(ChunkError::overlap(header.chunk_offset, header.chunk_size));
  }
  return {};
}

// The reply bytes that a decoded chunk covers when it lies wholly inside the request (the common case), else an
// empty span.
std::span<std::uint8_t> inside_request(PendingReply& reply, const HostRead& read, const ChunkHeader& header) {
  std::uint64_t pos = read.plan.offset + header.chunk_offset;
  if (header.chunk_size == 0 || pos < reply.offset || pos - reply.offset > reply.length ||
      header.chunk_size > reply.length - (pos - reply.offset)) {
    return {};
  }
  return std::span(reply.buffer).subspan(nbd::reply_header_size + (pos - reply.offset), header.chunk_size);
}

// Decodes the chunk into the reply's data area, keeping only the bytes inside the request.
std::expected<void, ChunkError> decode_into_reply(PendingReply& reply, const HostRead& read, const Chunk& chunk) {
  const ChunkHeader& header = chunk.header;
  std::uint64_t pos = read.plan.offset + header.chunk_offset;
  std::span<std::uint8_t> data = std::span(reply.buffer).subspan(nbd::reply_header_size);
  if (std::span<std::uint8_t> into = inside_request(reply, read, header); !into.empty()) {
    return decode_chunk_into(header, chunk.data, into);
  }
  auto decoded = decode_chunk(header, chunk.data);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  std::uint64_t skip = pos < reply.offset ? reply.offset - pos : 0;
  std::uint64_t dest = pos > reply.offset ? pos - reply.offset : 0;
  if (dest >= reply.length || skip >= decoded->size()) return {};
  std::uint64_t count = std::min<std::uint64_t>(reply.length - dest, decoded->size() - skip);
  std::memcpy(data.data() + dest, decoded->data() + skip, static_cast<std::size_t>(count));
  return {};
}

}  // namespace

std::array<std::uint8_t, nbd::reply_header_size> reply_header(std::uint32_t error, std::uint64_t handle) {
  std::array<std::uint8_t, nbd::reply_header_size> header{};
  be::store<std::uint32_t>(header, 0, nbd::simple_reply_magic);
  be::store<std::uint32_t>(header, 4, error);
  be::store<std::uint64_t>(header, 8, handle);
  return header;
}

ReplyBuffer take_reply_buffer(ServeState& state, std::size_t size) {
  if (state.spare_buffers.empty()) return ReplyBuffer(size);
  ReplyBuffer buffer = std::move(state.spare_buffers.back());
  state.spare_buffers.pop_back();
  buffer.resize(size);
  return buffer;
}

void recycle_reply_buffer(ServeState& state, ReplyBuffer buffer) {
  if (state.pending.size() + state.spare_buffers.size() < state.depth) state.spare_buffers.push_back(std::move(buffer));
}

std::size_t count_in_flight(const std::vector<PendingReply>& pending) {
  std::size_t count = 0;
  for (const auto& reply : pending) count += static_cast<std::size_t>(std::ranges::count_if(reply.reads, is_in_flight));
  return count;
}

std::vector<ReadRequest> reads_in_flight(const std::vector<PendingReply>& pending) {
  std::vector<ReadRequest> out;
  for (const auto& reply : pending) {
    for (const auto& read : reply.reads) {
      if (is_in_flight(read)) out.push_back(std::get<ReadRequest>(read.state));
    }
  }
  return out;
}

std::optional<PendingReply> take_complete_reply(std::vector<PendingReply>& pending) {
  auto complete = std::ranges::find_if(pending, [](const PendingReply& reply) {
    return std::ranges::all_of(reply.reads, is_complete);
  });
  if (complete == pending.end()) return std::nullopt;
  PendingReply reply = std::move(*complete);
  pending.erase(complete);
  return reply;
}

std::span<std::uint8_t> chunk_destination(ServeState& state, std::size_t index, const ChunkHeader& header) {
  auto match = find_in_flight(state.pending, index);
  if (!match || !check_chunk(*match->read, header)) return {};
  return inside_request(*match->reply, *match->read, header);
}

std::expected<void, ServeError> place_chunk(ServeState& state, Chunk chunk, Stream* writer) {
  auto match = find_in_flight(state.pending, chunk.index);
  if (!match) return std::unexpected(ServeError::chunk_index(chunk.index, match.error()));
  auto& [reply, read] = *match;

  // Counted even when the chunk is then refused.
  state.data_bytes += chunk.header.chunk_size;
  state.wire_bytes += chunk.placed ? chunk.header.chunk_size : chunk.data.size();

  read->plan.answered += chunk.record_bytes;
  if (const std::uint64_t limit = answer_limit(read->plan.length); read->plan.answered > limit) {
    return std::unexpected(ServeError::bad_chunk(
        ChunkError::answers_too_large(chunk.header.chunk_offset, chunk.header.chunk_size, read->plan.length, limit)));
  }

  if (auto fits = check_chunk(*read, chunk.header); !fits) return std::unexpected(ServeError::bad_chunk(fits.error()));
  read->plan.received.add(chunk.header.chunk_offset, chunk.header.chunk_offset + chunk.header.chunk_size);
  if (chunk.placed) {
    // Already in the reply: chunk_destination gave its place after the same checks.
  } else if (auto decoded = decode_into_reply(*reply, *read, chunk); !decoded) {
    return std::unexpected(ServeError::bad_chunk(std::move(decoded.error())));
  }
  chunk.data = ByteBuffer{};

  while (auto complete = take_complete_reply(state.pending)) {
    if (writer == nullptr) continue;
#ifdef QUENLOX_BENCH_COSTLIER
    // A build made about a quarter costlier on purpose, to show that the benchmark notices: each reply is copied four
    // times more, to a buffer kept for the purpose (there is one serving thread) and back, before it is written.
    static ByteBuffer spare;
    for (int round = 0; round < 2; ++round) {
      spare.assign(complete->buffer.begin(), complete->buffer.end());
      std::copy(spare.begin(), spare.end(), complete->buffer.begin());
    }
#endif
    if (auto written = write_to_client(*writer, complete->buffer); !written) {
      return std::unexpected(ServeError::from_nbd(written.error()));
    }
    recycle_reply_buffer(state, std::move(complete->buffer));
    std::uint64_t before = state.served_bytes;
    state.served_bytes += complete->length;
    if (state.served_bytes / gib > before / gib) {
      state.transcript.progress(state.served_bytes, state.wire_bytes, state.data_bytes, state.depth);
    }
  }
  return {};
}

}  // namespace quenlox
