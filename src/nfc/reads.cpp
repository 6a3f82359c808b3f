/*
 * Sends disk read requests and matches their replies in either dialect. send_read_request returns
 * a ReadRequest that remembers the offset, the length and the header sent. receive_read_reply
 * takes the span of requests still in flight and returns the answered request's index in a Chunk,
 * so the caller can retire it. The record dialect matches replies by sequence and may read the
 * data straight into a buffer the caller's destination supplies. The legacy dialect allows exactly
 * one request in flight and checks the reply's data header against it.
 */
#include "nfc/reads.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "nfc/records.hpp"

namespace quenlox {

namespace {

std::string read_context(const ReadRequest& read) {
  return fmt::format("read {} bytes at offset {}", read.length, read.offset);
}

std::expected<Chunk, NfcError> receive_record_read_reply(Stream& stream, std::span<const ReadRequest> in_flight,
                                                         const ChunkDestination* destination) {
  auto reply = read_record_header(stream);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Replies may come in any order: the match is by sequence alone, and the opcode is checked only
  // once an error reply has been ruled out.
  const auto found = std::ranges::find_if(
      in_flight, [&](const ReadRequest& read) { return read.header.sequence == reply->sequence; });
  if (found == in_flight.end()) return std::unexpected(NfcError::not_in_flight(*reply));
  const ReadRequest& read = *found;
  if (reply->opcode == opcode::kError) {
    auto reported = read_error_record(stream, read.header.opcode, reply->length, read_context(read));
    // The host's reported error is the value of reported, and a failure to read the error record
    // is its error; either way this read fails.
    return std::unexpected(reported ? std::move(*reported) : std::move(reported.error()));
  }
  if (reply->opcode != read.header.opcode) return std::unexpected(NfcError::record_mismatch(read.header, *reply));
  auto payload = read_bounded_payload(stream, opcode::kRead, reply->length);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto parsed = parse_read_reply(*payload);
  if (!parsed) return std::unexpected(NfcError::bad_record(parsed.error()));
  if (parsed->status != 0) return std::unexpected(NfcError::read_status(read.offset, read.length, parsed->status));
  const auto index = static_cast<std::size_t>(found - in_flight.begin());
  // This counts the whole record on the wire: header, reply payload and data. For a 4096-byte
  // chunk it is kRecordHeaderSize plus reply->length plus 4096.
  const std::uint64_t record_bytes = kRecordHeaderSize + std::uint64_t{reply->length} + parsed->wire_length;
  // The direct path needs uncompressed data whose wire length equals the chunk size and stays
  // within kMaxAnnouncedBytes. The destination can decline by returning an empty span or one of
  // another size, and then the data falls through to a fresh buffer below.
  if (destination != nullptr && parsed->header.compression == 0 && parsed->wire_length == parsed->header.chunk_size &&
      parsed->wire_length <= kMaxAnnouncedBytes) {
    std::span<std::uint8_t> into = (*destination)(index, parsed->header);
    if (!into.empty() && into.size() == parsed->wire_length) {
      if (auto got = read_exact_with_context(stream, into, context_word::kRecord); !got) {
        return std::unexpected(std::move(got.error()));
      }
      // true marks that the data already sits in the destination's buffer, which is why the
      // chunk's own buffer is empty.
      return Chunk{index, parsed->header, ByteBuffer{}, true, record_bytes};
    }
  }
  auto data = read_bounded_payload(stream, opcode::kRead, parsed->wire_length);
  if (!data) return std::unexpected(std::move(data.error()));
  return Chunk{index, parsed->header, std::move(*data), false, record_bytes};
}

}  // namespace

std::expected<ReadRequest, NfcError> send_read_request(NfcClient& client, std::uint64_t handle, std::uint64_t offset,
                                                       std::uint32_t length, std::uint32_t compression) {
  if (client.legacy) {
    const auto message = encode_legacy_read_request(offset, length);
    if (auto written = write_with_context(client.stream(), message, context_word::kRecord); !written) {
      return std::unexpected(std::move(written.error()));
    }
    // A legacy request carries no sequence number, only the legacy read type. That is why a legacy
    // host can answer only one request at a time.
    return ReadRequest{offset, RecordHeader{legacy_type::kRead, 0, 0}, length};
  }
  // The sequence is taken before the write, so a failed write still uses it up.
  const std::uint32_t sequence = client.take_sequence();
  const auto payload = encode_read_request(handle, compression, offset, length);
  auto sent = write_record(client.stream(), sequence, opcode::kRead, payload, {});
  if (!sent) return std::unexpected(std::move(sent.error()));
  return ReadRequest{offset, *sent, length};
}

std::expected<Chunk, NfcError> receive_read_reply(NfcClient& client, std::span<const ReadRequest> in_flight,
                                                  const ChunkDestination* destination) {
  if (!client.legacy) return receive_record_read_reply(client.stream(), in_flight, destination);
  // Several legacy reads in flight is a caller error, so it goes to invariant_broken and does not
  // return an NfcError.
  if (in_flight.size() != 1) {
    invariant_broken(fmt::format("a legacy host takes one read in flight, not {}", in_flight.size()));
  }
  return read_legacy_read_reply(client.stream(), in_flight.front());
}

std::expected<Chunk, NfcError> read_legacy_read_reply(Stream& stream, const ReadRequest& read) {
  const std::string context = read_context(read);
  auto message = expect_legacy_message(stream, legacy_type::kRead, context);
  if (!message) return std::unexpected(std::move(message.error()));
  // The word at offset 8 counts the bytes after the message, that is the data header plus the
  // data.
  const std::uint32_t announced = load_u32_le(*message, 8);
  std::array<std::uint8_t, kLegacyDataHeaderSize> bytes{};
  if (auto got = read_exact_with_context(stream, bytes, context_word::kRecord); !got) {
    return std::unexpected(std::move(got.error()));
  }
  const LegacyDataHeader data_header = decode_legacy_data_header(bytes);
  // Example: for a 4096-byte read at offset 8192, the reply must announce kLegacyDataHeaderSize +
  // 4096, and its data header must give offset 8192, length 4096 and 4096 sent. The announced >=
  // sent test comes first so that the subtraction cannot wrap.
  const bool agrees = announced >= data_header.sent && announced - data_header.sent == kLegacyDataHeaderSize &&
                      data_header.offset == read.offset && data_header.length == read.length &&
                      data_header.sent == data_header.length;
  if (!agrees) {
    return std::unexpected(NfcError::legacy_read_mismatch(read.offset, read.length, data_header.offset,
                                                          data_header.length, data_header.sent, announced));
  }
  auto data = read_bounded_payload(stream, legacy_type::kRead, read.length);
  if (!data) return std::unexpected(std::move(data.error()));
  const ChunkHeader header{read.offset, read.length, 0, read.length, 0};
  // The index is 0 because exactly one read is in flight, and the byte count is the message, the
  // data header and the data together.
  return Chunk{0, header, std::move(*data), false, kLegacyMessageSize + kLegacyDataHeaderSize + std::uint64_t{read.length}};
}

}  // namespace quenlox
