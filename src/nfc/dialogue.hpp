#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/value_parsers.hpp"
#include "nfc/nfc_error.hpp"
#include "transcript/transcript.hpp"
#include "transport/stream.hpp"

namespace quenlox {

// The 16 characters, each from the base64 alphabet, that the client draws for one connection and presents twice: in
// the THUMBPRINT line of the dialogue and in the first handshake message.
inline constexpr std::size_t kSessionTagLength = 16;
struct SessionTag {
  std::array<char, kSessionTagLength> chars{};
  std::string_view text() const { return {chars.data(), chars.size()}; }
};

// The tag of 16 random bytes: each byte picks the alphabet character of its low six bits.
SessionTag session_tag_from(std::span<const std::uint8_t, kSessionTagLength> bytes);

// Draws a tag from OpenSSL's random generator; its failure is SessionTag.
std::expected<SessionTag, NfcError> draw_session_tag();

// Writes one whole dialogue line (CR LF included) and flushes; a failure is Io ("dialogue").
std::expected<void, NfcError> send_dialogue_line(Stream& stream, std::span<const std::uint8_t> line);

// Reads one reply line: converted to text with U+FFFD for invalid bytes, trailing white space trimmed.
std::expected<std::string, NfcError> read_dialogue_line(Stream& stream);

// Presents the ticket, proves which certificate the first session saw (record dialect) and asks the host to switch
// the connection to the disk session. The ticket itself never reaches the transcript.
std::expected<void, NfcError> run_ticket_dialogue(Stream& stream, std::string_view ticket, const SessionTag& tag,
                                                  std::span<const std::uint8_t> certificate, Transport transport,
                                                  bool legacy, const Transcript& transcript);

}  // namespace quenlox
