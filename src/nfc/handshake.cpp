/*
 * Builds the fixed-size handshake messages and runs the exchange that opens the disk session.
 * Every message goes through send_message, which records the type in the transcript before writing
 * and flushing. Each reply is read as one whole legacy-size message by expect_handshake_reply,
 * which fails on the first unexpected type. perform_handshake sends and awaits in an order fixed
 * by the dialect and returns at the first failure without taking further steps.
 */
#include "nfc/handshake.hpp"

#include <algorithm>
#include <span>

#include "nfc/record/wire.hpp"

namespace quenlox {

namespace {

// The transcript line comes first, so that it stands even when the write fails.
std::expected<void, NfcError> send_message(Stream& stream, std::uint32_t type, std::span<const std::uint8_t> bytes,
                                           const Transcript& transcript) {
  transcript.handshake_sent(type);
  return write_with_context(stream, bytes, context_word::kHandshake);
}

std::expected<void, NfcError> send_plain(Stream& stream, std::uint32_t type, const Transcript& transcript) {
  return send_message(stream, type, legacy_message(type), transcript);
}

}  // namespace

std::array<std::uint8_t, kLegacyMessageSize> session_tag_message(const SessionTag& tag) {
  auto message = legacy_message(handshake_type::kSessionTag);
  // The tag characters go right after the 4-byte type word, starting at offset 4.
  std::copy(tag.chars.begin(), tag.chars.end(), message.begin() + 4);
  return message;
}

std::array<std::uint8_t, kClientNameMessageSize> client_name_message() {
  std::array<std::uint8_t, kClientNameMessageSize> bytes{};
  const auto message = legacy_message(handshake_type::kNameAndMode);
  // The base message is copied first and the two lengths are stored afterwards at offsets 4 and 8;
  // in the other order the copy would erase them. at then points just past the base message, so
  // the name starts there and the mode follows it directly.
  auto at = std::copy(message.begin(), message.end(), bytes.begin());
  store_u32_le(bytes, 4, static_cast<std::uint32_t>(kClientName.size()));
  store_u32_le(bytes, 8, static_cast<std::uint32_t>(kClientMode.size()));
  at = std::copy(kClientName.begin(), kClientName.end(), at);
  std::copy(kClientMode.begin(), kClientMode.end(), at);
  return bytes;
}

std::expected<void, NfcError> expect_handshake_reply(Stream& stream, std::uint32_t expected,
                                                     const Transcript& transcript) {
  std::array<std::uint8_t, kLegacyMessageSize> reply{};
  // The whole reply is consumed even though only its type is checked, which keeps the stream
  // aligned on the next message.
  if (auto got = read_exact_with_context(stream, reply, context_word::kHandshake); !got) return got;
  const std::uint32_t type = load_u32_le(reply, 0);
  transcript.handshake_received(type);
  // The type is already in the transcript at this point, so an unexpected reply still shows up
  // there.
  if (type != expected) return std::unexpected(NfcError::handshake_reply(expected, type));
  return {};
}

std::expected<void, NfcError> perform_handshake(Stream& stream, const SessionTag& tag, bool legacy,
                                                const Transcript& transcript) {
  using namespace handshake_type;
  if (auto sent = send_message(stream, kSessionTag, session_tag_message(tag), transcript); !sent) return sent;
  if (auto sent = send_plain(stream, kStart, transcript); !sent) return sent;
  // The legacy dialect ends after the start reply; none of the later messages are sent.
  if (legacy) return expect_handshake_reply(stream, kStarted, transcript);

  auto version = legacy_message(kVersion);
  store_u32_le(version, 4, 12);
  store_u32_le(version, 8, 1);
  // The version goes out before any reply is read, so the host's replies 36 and 51 are then read
  // in that order.
  if (auto sent = send_message(stream, kVersion, version, transcript); !sent) return sent;
  if (auto got = expect_handshake_reply(stream, kStarted, transcript); !got) return got;
  if (auto got = expect_handshake_reply(stream, kVersion, transcript); !got) return got;
  if (auto sent = send_message(stream, kNameAndMode, client_name_message(), transcript); !sent) return sent;
  auto mode = legacy_message(kMode);
  store_u32_le(mode, 4, 3);
  if (auto sent = send_message(stream, kMode, mode, transcript); !sent) return sent;
  if (auto sent = send_plain(stream, kReady, transcript); !sent) return sent;
  return expect_handshake_reply(stream, kReady, transcript);
}

}  // namespace quenlox
