/*
 * Builds the host's side of NFC records and legacy messages as raw bytes for client tests. Every
 * integer is little-endian, least significant byte first; the put_ helpers append, while the set_
 * helpers overwrite at an offset and throw std::out_of_range past the end. The builders layer on
 * one another: a header holds magic, opcode, length and sequence in that order, and record takes
 * the length from the payload alone, so any trailer follows uncounted. Legacy messages are a
 * zeroed 264-byte block with the type at offset 0 and any extra data appended after it.
 */
#include "support/nfc_peer.hpp"

namespace quenlox::testing::nfc_peer {

void put_u32(Bytes& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_u64(Bytes& bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void set_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

void set_u64(Bytes& bytes, std::size_t offset, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each byte is bits 16 to 23 of a 32-bit linear congruential state started at `seed`, so equal
// seeds and sizes give equal bytes; size 0 gives an empty vector.
Bytes pattern_of(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes header(std::uint32_t opcode, std::uint32_t length, std::uint32_t sequence, std::uint32_t magic) {
  Bytes bytes;
  put_u32(bytes, magic);
  put_u32(bytes, opcode);
  put_u32(bytes, length);
  put_u32(bytes, sequence);
  return bytes;
}

Bytes record(std::uint32_t opcode, std::uint32_t sequence, const Bytes& payload, const Bytes& trailer) {
  return join({header(opcode, static_cast<std::uint32_t>(payload.size()), sequence), payload, trailer});
}

// A short body leaves fields out: below 8 bytes neither code nor length is set, and from 8 to 15
// bytes only the code. The text travels as trailer, outside the header's length.
Bytes error_record(std::uint32_t sequence, std::uint64_t code, std::string_view text, std::size_t body_size) {
  Bytes body(body_size, 0);
  if (body_size >= 8) set_u64(body, 0, code);
  if (body_size >= 16) set_u32(body, 12, static_cast<std::uint32_t>(text.size()));
  return record(1, sequence, body, text_bytes(text));
}

Bytes read_reply_payload(const ReadReplyFields& fields, std::uint32_t wire_length) {
  // Bytes 8 to 11 and 40 to 43 stay zero.
  Bytes payload(44, 0);
  set_u64(payload, 0, fields.status);
  set_u32(payload, 12, fields.compression);
  set_u64(payload, 16, fields.base_offset);
  set_u32(payload, 24, fields.total_length);
  set_u32(payload, 28, fields.chunk_offset);
  set_u32(payload, 32, fields.chunk_size);
  set_u32(payload, 36, wire_length);
  return payload;
}

Bytes read_reply(std::uint32_t sequence, const ReadReplyFields& fields, const Bytes& data) {
  // The chunk data is the trailer, so the header's length stays 44 while the wire length at 36 is
  // data's size.
  return record(7, sequence, read_reply_payload(fields, static_cast<std::uint32_t>(data.size())), data);
}

Bytes legacy(std::uint32_t type) {
  Bytes message(264, 0);
  set_u32(message, 0, type);
  return message;
}

Bytes legacy_error(std::uint32_t code, const Bytes& text) {
  Bytes message = legacy(20);
  set_u32(message, 8, code);
  set_u32(message, 12, static_cast<std::uint32_t>(text.size()));
  return join({message, text});
}

// The result is 264 + 24 + data.size() bytes. Length and sent are written as given, so they may
// disagree with data's size.
Bytes legacy_read_reply(std::uint32_t announced, std::uint64_t offset, std::uint32_t length, std::uint32_t sent,
                        const Bytes& data) {
  Bytes message = legacy(46);
  set_u32(message, 8, announced);
  Bytes data_header(24, 0xEE);  // the first 8 bytes are not interpreted
  set_u64(data_header, 8, offset);
  set_u32(data_header, 16, length);
  set_u32(data_header, 20, sent);
  return join({message, data_header, data});
}

}  // namespace quenlox::testing::nfc_peer
