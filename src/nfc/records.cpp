/*
 * Frames NFC records on a stream, runs request/reply exchanges over them and reads the fixed-size
 * legacy messages. Sending builds one buffer per record. Receiving reads a 16-byte header, checks
 * its magic, and caps the announced payload length at kMaxAnnouncedBytes before reading it. An
 * exchange takes the client's next sequence number. When an error record for that sequence comes
 * first, the exchange reads it and the reply behind it off the stream before it reports the host's
 * error.
 */
#include "nfc/records.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "transport/text.hpp"

namespace quenlox {

namespace {

// Views the bytes as chars without copying them, then hands them to lossy_utf8.
std::string host_text(const ByteBuffer& bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::expected<RecordHeader, NfcError> write_record(Stream& stream, std::uint32_t sequence, std::uint32_t opcode,
                                                   std::span<const std::uint8_t> payload,
                                                   std::span<const std::uint8_t> trailer) {
  // The header's length field is 32 bits wide, so a longer payload could not be announced; it is
  // refused before anything is written.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(NfcError::payload_too_large("the payload", payload.size()));
  }
  // The length counts the payload alone: a 44-byte payload with a 4-byte trailer goes out as 64
  // bytes under a header announcing 44.
  const RecordHeader header{opcode, static_cast<std::uint32_t>(payload.size()), sequence};
  const auto head = encode_record_header(header);
  // One buffer, so that header, payload and trailer never leave as separate small writes.
  ByteBuffer record(head.size() + payload.size() + trailer.size());
  std::uint8_t* at = record.data();
  std::memcpy(at, head.data(), head.size());
  at += head.size();
  // memcpy is skipped for an empty span, whose data() may be null.
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
  at += payload.size();
  if (!trailer.empty()) std::memcpy(at, trailer.data(), trailer.size());
  if (auto written = write_with_context(stream, record, context_word::kRecord); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return header;
}

std::expected<RecordHeader, NfcError> read_record_header(Stream& stream) {
  std::array<std::uint8_t, kRecordHeaderSize> bytes{};
  if (auto got = read_exact_with_context(stream, bytes, context_word::kRecord); !got) {
    return std::unexpected(std::move(got.error()));
  }
  const WireRecordHeader wire = decode_record_header(bytes);
  // A wrong magic stops the read before the length word is used, and the found word is carried in
  // the error.
  if (wire.magic != kRecordMagic) return std::unexpected(NfcError::bad_record(RecordError::bad_magic(wire.magic)));
  return wire.header;
}

std::expected<ByteBuffer, NfcError> read_bounded_payload(Stream& stream, std::uint32_t opcode, std::uint32_t length) {
  if (length > kMaxAnnouncedBytes) return std::unexpected(NfcError::reply_too_large(opcode, length));
  // ByteBuffer leaves the bytes unset; the exact read that follows overwrites every one of them.
  ByteBuffer bytes(length);
  if (length == 0) return bytes;
  if (auto got = read_exact_with_context(stream, bytes, context_word::kRecord); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return bytes;
}

std::expected<NfcError, NfcError> read_error_record(Stream& stream, std::uint32_t opcode, std::uint32_t length,
                                                    std::string context) {
  auto body = read_bounded_payload(stream, opcode, length);
  if (!body) return std::unexpected(std::move(body.error()));
  // The body must hold at least 16 bytes, with the code at offset 0 and the text length at offset
  // 12; any extra bytes are ignored.
  if (body->size() < kErrorBodySize) {
    return std::unexpected(
        NfcError::bad_record(RecordError::short_body(RecordError::Kind::ShortErrorRecord, body->size())));
  }
  const std::uint64_t code = record_u64_at(*body, 0);
  const std::uint32_t text_length = load_u32_le(*body, 12);
  // The text follows the body as a second run of bytes, under the same cap and named with the
  // request's opcode.
  auto text = read_bounded_payload(stream, opcode, text_length);
  if (!text) return std::unexpected(std::move(text.error()));
  // The host's error is the value rather than the error, so a caller can tell it apart from a
  // failure to read the record.
  return NfcError::host_error(std::move(context), code, host_text(*text));
}

std::expected<ByteBuffer, NfcError> transact_record(NfcClient& client, std::uint32_t opcode,
                                                    std::span<const std::uint8_t> payload,
                                                    std::span<const std::uint8_t> trailer) {
  // The number is used up even when the request cannot be written.
  const std::uint32_t sequence = client.take_sequence();
  Stream& stream = client.stream();
  auto sent = write_record(stream, sequence, opcode, payload, trailer);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto reply = read_record_header(stream);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The host's error for this request is held back until its reply has been read off the stream.
  std::optional<NfcError> host_error;
  // An error record with another sequence number is not read here; it falls to the mismatch check
  // below.
  if (reply->opcode == opcode::kError && reply->sequence == sequence) {
    // The context names the request's opcode, e.g. "opcode 4".
    auto reported = read_error_record(stream, opcode, reply->length, fmt::format("opcode {}", opcode));
    if (!reported) return std::unexpected(std::move(reported.error()));
    host_error = std::move(*reported);
    // Only one error record is taken; a second one for the same sequence fails the match below as
    // a mismatch whenever the request's opcode is not 1.
    reply = read_record_header(stream);
    if (!reply) return std::unexpected(std::move(reply.error()));
  }
  // Opcode and sequence must both match, and the error carries both the header sent and the header
  // received.
  if (reply->opcode != opcode || reply->sequence != sequence) {
    return std::unexpected(NfcError::record_mismatch(*sent, *reply));
  }
  auto body = read_bounded_payload(stream, opcode, reply->length);
  if (!body) return std::unexpected(std::move(body.error()));
  // A failure to read the payload takes precedence over a held host error, which is then dropped.
  if (host_error) return std::unexpected(std::move(*host_error));
  return body;
}

std::uint64_t record_u64_at(std::span<const std::uint8_t> body, std::size_t offset) {
  return load_u64_le(body, offset);
}

std::expected<LegacyMessage, NfcError> expect_legacy_message(Stream& stream, std::uint32_t expected,
                                                             std::string_view context) {
  LegacyMessage message{};
  if (auto got = read_exact_with_context(stream, message, context_word::kRecord); !got) {
    return std::unexpected(std::move(got.error()));
  }
  const std::uint32_t type = load_u32_le(message, 0);
  if (type == expected) return message;
  if (type != legacy_type::kError) {
    return std::unexpected(NfcError::unexpected_type(std::string(context), expected, type));
  }
  // The code sits at offset 8 and the text length at offset 12; the text itself follows the
  // 264-byte message.
  const std::uint32_t code = load_u32_le(message, 8);
  // The cap error names the awaited type in the place of a record opcode.
  auto text = read_bounded_payload(stream, expected, load_u32_le(message, 12));
  if (!text) return std::unexpected(std::move(text.error()));
  // The legacy host ends its text with one NUL; only that one is dropped.
  if (!text->empty() && text->back() == 0) text->pop_back();
  // The host's error is returned as the failure, unlike read_error_record, which gives it as the
  // value.
  return std::unexpected(NfcError::host_error(std::string(context), code, host_text(*text)));
}

}  // namespace quenlox
