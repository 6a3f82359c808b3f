#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "serve/host_reads.hpp"

namespace quenlox::testing {

// Disk bytes that repeat only every 65521 bytes (a prime), so that a block placed at the wrong offset shows.
inline std::vector<std::uint8_t> disk_pattern(std::size_t size) {
  constexpr std::size_t period = 65521;
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < std::min(size, period); ++i) out[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  for (std::size_t at = period; at < size; at += period) {
    std::copy_n(out.begin(), std::min(period, size - at), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

// A host that serves reads of an in-memory disk. Each receive runs the next scripted step, if any; otherwise it
// answers one read in flight whole and uncompressed: the first in the list, or the last with `answer_last`.
class ScriptedHost final : public HostReads {
 public:
  using Step = std::function<std::expected<Chunk, NfcError>(std::span<const ReadRequest> in_flight)>;

  explicit ScriptedHost(std::vector<std::uint8_t> bytes) : disk(std::move(bytes)) {}

  std::expected<ReadRequest, NfcError> send_read_request(std::uint64_t handle, std::uint64_t offset,
                                                         std::uint32_t length, std::uint32_t compression) override {
    if (fail_send_at && sent.size() == *fail_send_at) {
      return std::unexpected(NfcError::io("record", IoError::from_errno(ECONNRESET)));
    }
    handles.push_back(handle);
    codes.push_back(compression);
    ReadRequest request{offset, RecordHeader{7, 44, static_cast<std::uint32_t>(sent.size())}, length};
    sent.push_back(request);
    events.push_back('s');
    return request;
  }

  std::expected<Chunk, NfcError> receive_read_reply(std::span<const ReadRequest> in_flight,
                                                    const ChunkDestination* destination) override {
    events.push_back('r');
    in_flight_seen.push_back(in_flight.size());
    std::expected<Chunk, NfcError> chunk;
    if (!script.empty()) {
      Step step = std::move(script.front());
      script.pop_front();
      chunk = step(in_flight);
    } else {
      chunk = whole(in_flight, answer_last ? in_flight.size() - 1 : 0);
    }
    // As the NFC client does: uncompressed bytes go to the destination the loop offers, when it offers one.
    if (chunk && place_directly && destination != nullptr && chunk->header.compression == 0 &&
        chunk->data.size() == chunk->header.chunk_size) {
      std::span<std::uint8_t> into = (*destination)(chunk->index, chunk->header);
      if (!into.empty() && into.size() == chunk->data.size()) {
        std::memcpy(into.data(), chunk->data.data(), into.size());
        chunk->data = ByteBuffer{};
        chunk->placed = true;
        ++placed;
      }
    }
    return chunk;
  }

  // The whole of read `index` of the list, as one uncompressed chunk.
  Chunk whole(std::span<const ReadRequest> in_flight, std::size_t index) const {
    return part(in_flight, index, 0, in_flight[index].length);
  }

  // `size` bytes at `at` within read `index`, as one uncompressed chunk.
  Chunk part(std::span<const ReadRequest> in_flight, std::size_t index, std::uint32_t at, std::uint32_t size) const {
    const ReadRequest& read = in_flight[index];
    Chunk chunk;
    chunk.index = index;
    chunk.header = ChunkHeader{read.offset, read.length, at, size, 0};
    const std::uint8_t* from = disk.data() + read.offset + at;
    chunk.data.assign(from, from + size);
    return chunk;
  }

  std::vector<std::uint8_t> disk;
  std::vector<ReadRequest> sent;
  std::vector<std::uint64_t> handles;
  std::vector<std::uint32_t> codes;
  std::vector<std::size_t> in_flight_seen;  // the number of reads in flight at each receive
  std::string events;                       // 's' per send, 'r' per receive, in order
  std::deque<Step> script;
  std::optional<std::size_t> fail_send_at;
  bool answer_last = false;
  bool place_directly = false;  // honour the loop's chunk destinations
  std::size_t placed = 0;       // chunks that went straight into a reply
};

}  // namespace quenlox::testing
