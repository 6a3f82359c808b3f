#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "nfc/client.hpp"
#include "support/scripted_stream.hpp"

// The host's side of NFC records and legacy messages, byte by byte, for tests of the client. Written apart from the
// client's own codecs, so that a fault in those shows.
namespace quenlox::testing::nfc_peer {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kMagic = 0xa100da7a;

void put_u32(Bytes& bytes, std::uint32_t value);
void put_u64(Bytes& bytes, std::uint64_t value);
void set_u32(Bytes& bytes, std::size_t offset, std::uint32_t value);
void set_u64(Bytes& bytes, std::size_t offset, std::uint64_t value);
Bytes text_bytes(std::string_view text);
// Bytes that vary from one to the next, the same for the same size and seed.
Bytes pattern_of(std::size_t size, std::uint32_t seed = 1);
Bytes join(std::initializer_list<Bytes> parts);

// A 16-byte record header.
Bytes header(std::uint32_t opcode, std::uint32_t length, std::uint32_t sequence, std::uint32_t magic = kMagic);
// A whole record; the header's length is the payload's.
Bytes record(std::uint32_t opcode, std::uint32_t sequence, const Bytes& payload, const Bytes& trailer = {});
// An error record (opcode 1): a body of `body_size` bytes (code at 0, text length at 12), then the text.
Bytes error_record(std::uint32_t sequence, std::uint64_t code, std::string_view text, std::size_t body_size = 16);

struct ReadReplyFields {
  std::uint64_t status = 0;
  std::uint32_t compression = 0;
  std::uint64_t base_offset = 0;
  std::uint32_t total_length = 0;
  std::uint32_t chunk_offset = 0;
  std::uint32_t chunk_size = 0;
};
// A 44-byte read reply payload; its wire length is data's size unless given.
Bytes read_reply_payload(const ReadReplyFields& fields, std::uint32_t wire_length);
// A read reply record (opcode 7) followed by its chunk bytes.
Bytes read_reply(std::uint32_t sequence, const ReadReplyFields& fields, const Bytes& data);

// A 264-byte legacy message of the type, zero elsewhere.
Bytes legacy(std::uint32_t type);
// Legacy host error: message 20 (code at 8, text length at 12) and the text bytes.
Bytes legacy_error(std::uint32_t code, const Bytes& text);
// Legacy read reply: message 46 announcing `announced`, the data header (offset, length, sent) and the data.
Bytes legacy_read_reply(std::uint32_t announced, std::uint64_t offset, std::uint32_t length, std::uint32_t sent,
                        const Bytes& data);

// A client whose session stream is a scripted peer that sends `host`.
struct ScriptedClient {
  NfcClient client;
  ScriptedStream* peer;  // owned by client.tls
};
inline ScriptedClient scripted_client(const Bytes& host, bool legacy = false, std::uint32_t next_sequence = 0) {
  auto peer = std::make_unique<ScriptedStream>(host);
  ScriptedStream* view = peer.get();
  ScriptedClient scripted{NfcClient{}, view};
  scripted.client.tls = std::move(peer);
  scripted.client.legacy = legacy;
  scripted.client.next_sequence = next_sequence;
  return scripted;
}

}  // namespace quenlox::testing::nfc_peer
