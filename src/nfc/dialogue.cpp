/*
 * Runs the clear-text ticket dialogue and draws the session tag it presents. send_command appends
 * CR LF and writes the transcript line only after the write succeeds; exchange pairs one command
 * with one reply line, recorded before it is judged. run_ticket_dialogue keeps a fixed order:
 * SESSION (no reply read), BANNER, THUMBPRINT with the tag, then PROXY, each reply checked against
 * a prefix or an exact text.
 */
#include "nfc/dialogue.hpp"

#include <string>
#include <vector>

#include <openssl/rand.h>

#include "nfc/line_text.hpp"
#include "transport/thumbprint.hpp"

namespace quenlox {

namespace {

// Sixty-four characters, so the six low bits of a byte can index every one of them.
constexpr std::string_view kTagAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sends `text` and CR LF, then writes its transcript line (`shown`, which stands in for a secret).
std::expected<void, NfcError> send_command(Stream& stream, std::string_view text, std::string_view shown,
                                           const Transcript& transcript) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  // A failed write returns before the transcript line, so it leaves no sent line behind.
  auto sent = send_dialogue_line(stream, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!sent) return sent;
  transcript.sent(shown);
  return {};
}

// One command and its reply, the reply in the transcript before it is judged.
std::expected<std::string, NfcError> exchange(Stream& stream, std::string_view command, const Transcript& transcript) {
  if (auto sent = send_command(stream, command, command, transcript); !sent) return std::unexpected(sent.error());
  auto reply = read_dialogue_line(stream);
  if (!reply) return reply;
  // Recorded before any check, so a reply that the caller rejects still shows in the transcript.
  transcript.received(*reply);
  return reply;
}

}  // namespace

SessionTag session_tag_from(std::span<const std::uint8_t, kSessionTagLength> bytes) {
  SessionTag tag;
  // The mask keeps the index in 0..63: byte 0x41 (65) gives index 1, 'B', and 0xFF gives 63, '/'.
  for (std::size_t i = 0; i < kSessionTagLength; ++i) tag.chars[i] = kTagAlphabet[bytes[i] & 0x3F];
  return tag;
}

std::expected<SessionTag, NfcError> draw_session_tag() {
  std::array<std::uint8_t, kSessionTagLength> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::unexpected(NfcError::session_tag());
  return session_tag_from(bytes);
}

std::expected<void, NfcError> send_dialogue_line(Stream& stream, std::span<const std::uint8_t> line) {
  return write_with_context(stream, line, context_word::kDialogue);
}

std::expected<std::string, NfcError> read_dialogue_line(Stream& stream) {
  auto line = read_host_line(stream, context_word::kDialogue);
  if (!line) return std::unexpected(std::move(line.error()));
  const std::string text = host_line_text(*line);
  // Trimming drops the line ending, which the exact PROXY comparison below relies on.
  return std::string(trim_white_space_end(text));
}

std::expected<void, NfcError> run_ticket_dialogue(Stream& stream, std::string_view ticket, const SessionTag& tag,
                                                  std::span<const std::uint8_t> certificate, Transport transport,
                                                  bool legacy, const Transcript& transcript) {
  // The wire carries the ticket, the transcript only the placeholder; no reply is read for this
  // command.
  if (auto sent = send_command(stream, std::string("SESSION ").append(ticket), "SESSION <ticket>", transcript); !sent) {
    return sent;
  }

  constexpr std::string_view banner = "BANNER";
  // Sent with a trailing space; only a reply starting with 220 lets the dialogue go on.
  auto banner_reply = exchange(stream, "BANNER ", transcript);
  if (!banner_reply) return std::unexpected(std::move(banner_reply.error()));
  if (!banner_reply->starts_with("220")) return std::unexpected(NfcError::dialogue(banner, std::move(*banner_reply)));

  const std::string_view thumbprint_command = legacy ? "THUMBPRINT" : "THUMBPRINT_SHA2";
  const std::string thumbprint_line = std::string(thumbprint_command).append(" ").append(tag.text());
  auto thumbprint_reply = exchange(stream, thumbprint_line, transcript);
  if (!thumbprint_reply) return std::unexpected(std::move(thumbprint_reply.error()));
  // The space after 200 is required, since the announced thumbprint is read from the fifth
  // character on.
  if (!thumbprint_reply->starts_with("200 ")) {
    return std::unexpected(NfcError::dialogue(thumbprint_command, std::move(*thumbprint_reply)));
  }
  if (!legacy) {
    // The host names the certificate it presented; a man in the middle with its own certificate cannot.
    auto announced =
        parse_thumbprint(DigestAlgorithm::Sha256, "sha256", std::string_view(*thumbprint_reply).substr(4));
    // A reply that does not parse as a SHA-256 thumbprint is a dialogue failure carrying the whole
    // reply.
    if (!announced) return std::unexpected(NfcError::dialogue(thumbprint_command, std::move(*thumbprint_reply)));
    // The announced digest must match the certificate passed in; the mismatch error carries both
    // texts.
    if (!thumbprint_matches(*announced, certificate)) {
      return std::unexpected(
          NfcError::announced_thumbprint_mismatch(thumbprint_text(*announced), sha256_thumbprint_text(certificate)));
    }
  }

  const std::string_view proxy = transport == Transport::Nfcssl ? "PROXY nfcssl" : "PROXY nfc";
  const std::string_view switched = transport == Transport::Nfcssl ? "200 Connect ha-nfcssl" : "200 Connect ha-nfc";
  auto proxy_reply = exchange(stream, proxy, transcript);
  if (!proxy_reply) return std::unexpected(std::move(proxy_reply.error()));
  // Any other reply, even one with the same 200 code, fails the switch.
  if (*proxy_reply != switched) return std::unexpected(NfcError::dialogue(proxy, std::move(*proxy_reply)));
  return {};
}

}  // namespace quenlox
