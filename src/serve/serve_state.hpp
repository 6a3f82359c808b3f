#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "cli/value_parsers.hpp"
#include "nfc/reads.hpp"
#include "serve/host_reads.hpp"
#include "serve/read_plan.hpp"
#include "serve/serve_error.hpp"
#include "transcript/transcript.hpp"
#include "transport/stream.hpp"

namespace quenlox {

namespace nbd {
inline constexpr std::uint32_t simple_reply_magic = 0x67446698;
inline constexpr std::size_t reply_header_size = 16;
}  // namespace nbd

// The 16-byte simple-reply header: magic, error, the request's handle as the client sent it.
std::array<std::uint8_t, nbd::reply_header_size> reply_header(std::uint32_t error, std::uint64_t handle);

// A reply as it is written: the 16-byte header, then the data. Its bytes are not set when it is made.
using ReplyBuffer = ByteBuffer;

// An accepted READ whose reply has not been written yet.
struct PendingReply {
  std::vector<HostRead> reads;  // in block order
  ReplyBuffer buffer;           // the reply header, then `length` data bytes that the chunks fill
  std::uint64_t handle = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// What the serve loop owns while it runs.
struct ServeState {
  std::vector<PendingReply> pending;  // oldest first
  HostReads& client;
  std::size_t depth = 1;
  std::uint64_t disk_handle = 0;
  std::uint64_t size = 0;
  std::uint64_t served_bytes = 0;  // lengths of the READ replies written
  std::uint64_t wire_bytes = 0;    // chunk bytes as they came from the host
  std::uint64_t data_bytes = 0;    // chunk bytes once decoded
  std::uint64_t host_reads = 0;    // host reads issued
  Transcript transcript;
  Compression compression = Compression::Skipz;
  // Buffers of replies already written, kept for the next READs: a buffer of 32 MiB is above the size that the
  // allocator recycles, so each new one would be mapped and faulted in afresh. Pending and spare buffers together
  // never number more than depth.
  std::vector<ReplyBuffer> spare_buffers = {};
};

// A reply buffer of `size` bytes, a spare one when there is one; its bytes are not set, neither in a new buffer nor
// in a spare one: a reply leaves only once its host reads have covered every data byte, and an error reply is its
// header alone, so nothing that was there before can leave.
ReplyBuffer take_reply_buffer(ServeState& state, std::size_t size);

// Keeps the buffer of a reply that has left pending for a later READ, while pending and spare number under depth.
void recycle_reply_buffer(ServeState& state, ReplyBuffer buffer);

// The number of host reads in flight over all pending replies.
std::size_t count_in_flight(const std::vector<PendingReply>& pending);

// The ReadRequest of every host read in flight: replies oldest first, each reply's reads in block order. Chunk::index
// refers to this order.
std::vector<ReadRequest> reads_in_flight(const std::vector<PendingReply>& pending);

// Removes and returns the first reply whose host reads are all complete.
std::optional<PendingReply> take_complete_reply(std::vector<PendingReply>& pending);

// Where an uncompressed chunk may be read straight to: its bytes in the reply when it answers a read in flight,
// passes the checks of place_chunk and lies wholly inside its request; else an empty span.
std::span<std::uint8_t> chunk_destination(ServeState& state, std::size_t index, const ChunkHeader& header);

// Matches a chunk to its host read, checks it, decodes it into its reply and writes every reply that became complete.
// Without a writer, complete replies are released unwritten.
std::expected<void, ServeError> place_chunk(ServeState& state, Chunk chunk, Stream* writer);

}  // namespace quenlox
