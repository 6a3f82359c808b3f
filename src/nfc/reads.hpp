#pragma once

#include <functional>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "nfc/client.hpp"
#include "nfc/nfc_error.hpp"
#include "nfc/record/read_reply.hpp"
#include "nfc/record/record_header.hpp"
#include "nfc/record/wire.hpp"

namespace quenlox {

// One host read in flight.
struct ReadRequest {
  std::uint64_t offset = 0;
  RecordHeader header;  // as sent: (7, 44, sequence) for a record host, (46, 0, 0) for a legacy one
  std::uint32_t length = 0;

  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

// One answer to a read in flight.
struct Chunk {
  std::size_t index = 0;  // position of the read it answers in the list given to receive_read_reply
  ChunkHeader header;
  ByteBuffer data;      // as it came on the wire, compressed or not
  bool placed = false;  // the bytes were read straight into the caller's destination; `data` is empty
  std::uint64_t record_bytes = 0;  // the whole answer as it came on the wire: header, payload and chunk bytes
};

// Where the bytes of an uncompressed chunk may be read straight to, so that they are not copied again: the
// destination of exactly chunk_size bytes for the chunk with this index and header, or an empty span to have them
// read into the chunk's own buffer.
using ChunkDestination = std::function<std::span<std::uint8_t>(std::size_t index, const ChunkHeader& header)>;

// Sends one read request and returns at once, never waiting for the host.
std::expected<ReadRequest, NfcError> send_read_request(NfcClient& client, std::uint64_t handle, std::uint64_t offset,
                                                       std::uint32_t length, std::uint32_t compression);

// Reads the next answer from the host and matches it to one of the reads in flight (by sequence number for a record
// host; a legacy host takes exactly one read in flight, and any other count stops the process).
std::expected<Chunk, NfcError> receive_read_reply(NfcClient& client, std::span<const ReadRequest> in_flight,
                                                  const ChunkDestination* destination = nullptr);

// A legacy host's answer to one read: message 46, the 24-byte data header and the data.
std::expected<Chunk, NfcError> read_legacy_read_reply(Stream& stream, const ReadRequest& read);

}  // namespace quenlox
