#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "nfc/dialogue.hpp"
#include "nfc/nfc_error.hpp"
#include "nfc/record/record_header.hpp"
#include "transcript/transcript.hpp"
#include "transport/stream.hpp"

namespace quenlox {

// Message types of the handshake that opens the disk session.
namespace handshake_type {
inline constexpr std::uint32_t kSessionTag = 43;
inline constexpr std::uint32_t kStart = 33;
inline constexpr std::uint32_t kStarted = 36;
inline constexpr std::uint32_t kVersion = 51;
inline constexpr std::uint32_t kNameAndMode = 54;
inline constexpr std::uint32_t kMode = 55;
inline constexpr std::uint32_t kReady = 52;
}  // namespace handshake_type

// The client's name and mode that follow message 54, 7 bytes each, without terminators.
inline constexpr std::string_view kClientName = "quenlox";
inline constexpr std::string_view kClientMode = "nbdmode";
inline constexpr std::size_t kClientNameMessageSize = kLegacyMessageSize + kClientName.size() + kClientMode.size();

// Message 43: the session tag at offsets 4 to 19.
std::array<std::uint8_t, kLegacyMessageSize> session_tag_message(const SessionTag& tag);

// Message 54 with the lengths of the two texts, followed by "quenlox" and "nbdmode": 278 bytes.
std::array<std::uint8_t, kClientNameMessageSize> client_name_message();

// Reads one 264-byte reply and checks its type (only the type is read).
std::expected<void, NfcError> expect_handshake_reply(Stream& stream, std::uint32_t expected,
                                                     const Transcript& transcript);

// The handshake of the disk session: 43, 33 and reply 36 in the legacy dialect; 43, 33, 51, replies 36 and 51, then
// 54 (with name and mode), 55, 52 and reply 52 in the record dialect.
std::expected<void, NfcError> perform_handshake(Stream& stream, const SessionTag& tag, bool legacy,
                                                const Transcript& transcript);

}  // namespace quenlox
