#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nfc/record/record_error.hpp"
#include "nfc/record/record_header.hpp"
#include "transport/io_error.hpp"
#include "transport/stream.hpp"
#include "transport/tls_error.hpp"

namespace quenlox {

// The phase in which an I/O failure of the data plane happened.
namespace context_word {
inline constexpr std::string_view kGreeting = "greeting";
inline constexpr std::string_view kDialogue = "dialogue";
inline constexpr std::string_view kHandshake = "handshake";
inline constexpr std::string_view kRecord = "record";
}  // namespace context_word

// The longest greeting or dialogue line, line feed included.
inline constexpr std::size_t kMaxLineBytes = 1024;

// The greeting line is not a greeting, or lacks a feature the client needs.
struct GreetingError {
  enum class Kind {
    NotGreeting,   // line
    NotAnnounced,  // feature, announced
  };

  Kind kind = Kind::NotGreeting;
  std::string line;                 // after conversion and stripping
  std::string_view feature;         // static: the feature that was required
  std::vector<std::string> announced;

  static GreetingError not_greeting(std::string line);
  static GreetingError not_announced(std::string_view feature, std::vector<std::string> announced);

  std::string message() const;
};

// Every failure of the data-plane client. Only the fields of the error's kind are filled.
struct NfcError {
  enum class Kind {
    Tls,                  // tls
    Io,                   // context (a context word), error
    Closed,               // context (a context word)
    LineTooLong,          // context (a context word)
    Greeting,             // greeting
    Dialogue,             // command, answer
    AnnouncedThumbprint,  // announced_thumbprint, presented
    CertificateChanged,   // nothing
    HandshakeReply,       // expected, got
    BadRecord,            // record
    RecordMismatch,       // request, reply
    NotInFlight,          // reply
    HostError,            // context, code, text
    OpenStatus,           // path, status
    ReadStatus,           // offset, length, status
    PayloadTooLarge,      // what, size
    ReplyTooLarge,        // opcode, length
    UnexpectedType,       // context, expected, got
    LegacyReadMismatch,   // offset, length, reply_offset, reply_length, sent, announced
    NoCapacity,           // path, geometry_bytes
    SessionTag,           // nothing
  };

  Kind kind = Kind::SessionTag;
  TlsError tls;
  std::string context;  // a context word (Io, Closed, LineTooLong) or a text built by the raiser
  IoError error;
  GreetingError greeting;
  std::string_view command;  // static
  std::string answer;
  std::string announced_thumbprint;
  std::string presented;
  std::uint32_t expected = 0;
  std::uint32_t got = 0;
  RecordError record;
  RecordHeader request;
  RecordHeader reply;
  std::uint64_t code = 0;
  std::string text;
  std::string path;
  std::uint64_t status = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::string_view what;  // static
  std::uint64_t size = 0;
  std::uint32_t opcode = 0;
  std::uint64_t reply_offset = 0;
  std::uint32_t reply_length = 0;
  std::uint32_t sent = 0;
  std::uint32_t announced = 0;
  std::uint64_t geometry_bytes = 0;

  static NfcError from_tls(TlsError error);
  static NfcError io(std::string_view context, IoError error);
  static NfcError closed(std::string_view context);
  static NfcError line_too_long(std::string_view context);
  static NfcError from_greeting(GreetingError error);
  static NfcError dialogue(std::string_view command, std::string answer);
  static NfcError announced_thumbprint_mismatch(std::string announced, std::string presented);
  static NfcError certificate_changed();
  static NfcError handshake_reply(std::uint32_t expected, std::uint32_t got);
  static NfcError bad_record(RecordError error);
  static NfcError record_mismatch(RecordHeader request, RecordHeader reply);
  static NfcError not_in_flight(RecordHeader reply);
  static NfcError host_error(std::string context, std::uint64_t code, std::string text);
  static NfcError open_status(std::string path, std::uint64_t status);
  static NfcError read_status(std::uint64_t offset, std::uint32_t length, std::uint64_t status);
  static NfcError payload_too_large(std::string_view what, std::uint64_t size);
  static NfcError reply_too_large(std::uint32_t opcode, std::uint32_t length);
  static NfcError unexpected_type(std::string context, std::uint32_t expected, std::uint32_t got);
  static NfcError legacy_read_mismatch(std::uint64_t offset, std::uint32_t length, std::uint64_t reply_offset,
                                       std::uint32_t reply_length, std::uint32_t sent, std::uint32_t announced);
  static NfcError no_capacity(std::string path, std::uint64_t geometry_bytes);
  static NfcError session_tag();

  std::string message() const;
};

// Fills the whole buffer: the stream's end before that is Closed, any other failure Io, both with the context word.
std::expected<void, NfcError> read_exact_with_context(Stream& stream, std::span<std::uint8_t> buffer,
                                                      std::string_view context);

// Writes the whole message, then flushes; a failure of either is Io with the context word, never Closed.
std::expected<void, NfcError> write_with_context(Stream& stream, std::span<const std::uint8_t> bytes,
                                                 std::string_view context);

}  // namespace quenlox
