/*
 * Builds and renders the data plane's errors. Every NfcError factory starts from of_kind, which
 * default-constructs the struct and sets only the kind, then fills the fields that the kind's
 * message reads; GreetingError is built the same way. message switches on the kind and formats
 * those fields. The two stream helpers at the end turn transport failures into Closed or Io errors
 * that carry a context word.
 */
#include "nfc/nfc_error.hpp"

#include <fmt/format.h>

#include "transport/text.hpp"

namespace quenlox {

namespace {

// Every other field keeps its default, so a field outside the kind's set holds an empty or zero
// value.
NfcError of_kind(NfcError::Kind kind) {
  NfcError error;
  error.kind = kind;
  return error;
}

}  // namespace

GreetingError GreetingError::not_greeting(std::string line) {
  GreetingError error;
  error.kind = Kind::NotGreeting;
  error.line = std::move(line);
  return error;
}

// feature stays a view, so the text it names must outlive the error, as the constants in
// greeting.hpp do.
GreetingError GreetingError::not_announced(std::string_view feature, std::vector<std::string> announced) {
  GreetingError error;
  error.kind = Kind::NotAnnounced;
  error.feature = feature;
  error.announced = std::move(announced);
  return error;
}

std::string GreetingError::message() const {
  switch (kind) {
    case Kind::NotGreeting: return fmt::format("not a greeting line: {}", quoted(line));
    case Kind::NotAnnounced:
      return fmt::format("the host does not announce {}; announced: [{}]", quoted(feature),
                         quoted_bare_list(announced));
  }
  // Reached only for a kind value outside the enum, since every case above returns.
  return {};
}

NfcError NfcError::from_tls(TlsError error) {
  NfcError e = of_kind(Kind::Tls);
  e.tls = std::move(error);
  return e;
}

// Assigning the view to the std::string member copies it, so the caller's context text need not
// outlive the error.
NfcError NfcError::io(std::string_view context, IoError error) {
  NfcError e = of_kind(Kind::Io);
  e.context = context;
  e.error = std::move(error);
  return e;
}

NfcError NfcError::closed(std::string_view context) {
  NfcError e = of_kind(Kind::Closed);
  e.context = context;
  return e;
}

NfcError NfcError::line_too_long(std::string_view context) {
  NfcError e = of_kind(Kind::LineTooLong);
  e.context = context;
  return e;
}

NfcError NfcError::from_greeting(GreetingError error) {
  NfcError e = of_kind(Kind::Greeting);
  e.greeting = std::move(error);
  return e;
}

// command is kept as a view and so must outlive the error; answer is owned.
NfcError NfcError::dialogue(std::string_view command, std::string answer) {
  NfcError e = of_kind(Kind::Dialogue);
  e.command = command;
  e.answer = std::move(answer);
  return e;
}

NfcError NfcError::announced_thumbprint_mismatch(std::string announced, std::string presented) {
  NfcError e = of_kind(Kind::AnnouncedThumbprint);
  e.announced_thumbprint = std::move(announced);
  e.presented = std::move(presented);
  return e;
}

NfcError NfcError::certificate_changed() { return of_kind(Kind::CertificateChanged); }

NfcError NfcError::handshake_reply(std::uint32_t expected, std::uint32_t got) {
  NfcError e = of_kind(Kind::HandshakeReply);
  e.expected = expected;
  e.got = got;
  return e;
}

NfcError NfcError::bad_record(RecordError error) {
  NfcError e = of_kind(Kind::BadRecord);
  e.record = error;
  return e;
}

NfcError NfcError::record_mismatch(RecordHeader request, RecordHeader reply) {
  NfcError e = of_kind(Kind::RecordMismatch);
  e.request = request;
  e.reply = reply;
  return e;
}

NfcError NfcError::not_in_flight(RecordHeader reply) {
  NfcError e = of_kind(Kind::NotInFlight);
  e.reply = reply;
  return e;
}

// Here context is a text built by the caller, for example "read 4096 bytes at offset 0" from
// reads.cpp, and not one of the context words.
NfcError NfcError::host_error(std::string context, std::uint64_t code, std::string text) {
  NfcError e = of_kind(Kind::HostError);
  e.context = std::move(context);
  e.code = code;
  e.text = std::move(text);
  return e;
}

NfcError NfcError::open_status(std::string path, std::uint64_t status) {
  NfcError e = of_kind(Kind::OpenStatus);
  e.path = std::move(path);
  e.status = status;
  return e;
}

NfcError NfcError::read_status(std::uint64_t offset, std::uint32_t length, std::uint64_t status) {
  NfcError e = of_kind(Kind::ReadStatus);
  e.offset = offset;
  e.length = length;
  e.status = status;
  return e;
}

// what is kept as a view, so the caller must pass text that outlives the error.
NfcError NfcError::payload_too_large(std::string_view what, std::uint64_t size) {
  NfcError e = of_kind(Kind::PayloadTooLarge);
  e.what = what;
  e.size = size;
  return e;
}

NfcError NfcError::reply_too_large(std::uint32_t opcode, std::uint32_t length) {
  NfcError e = of_kind(Kind::ReplyTooLarge);
  e.opcode = opcode;
  e.length = length;
  return e;
}

NfcError NfcError::unexpected_type(std::string context, std::uint32_t expected, std::uint32_t got) {
  NfcError e = of_kind(Kind::UnexpectedType);
  e.context = std::move(context);
  e.expected = expected;
  e.got = got;
  return e;
}

NfcError NfcError::legacy_read_mismatch(std::uint64_t offset, std::uint32_t length, std::uint64_t reply_offset,
                                        std::uint32_t reply_length, std::uint32_t sent, std::uint32_t announced) {
  NfcError e = of_kind(Kind::LegacyReadMismatch);
  e.offset = offset;
  e.length = length;
  e.reply_offset = reply_offset;
  e.reply_length = reply_length;
  e.sent = sent;
  e.announced = announced;
  return e;
}

NfcError NfcError::no_capacity(std::string path, std::uint64_t geometry_bytes) {
  NfcError e = of_kind(Kind::NoCapacity);
  e.path = std::move(path);
  e.geometry_bytes = geometry_bytes;
  return e;
}

NfcError NfcError::session_tag() { return of_kind(Kind::SessionTag); }

// Tls, Greeting and BadRecord hand over to the nested error's own message and only add a prefix.
std::string NfcError::message() const {
  switch (kind) {
    case Kind::Tls: return tls.message();
    case Kind::Io: return fmt::format("{}: {}", context, io_error_text(error));
    case Kind::Closed: return fmt::format("the host closed the connection during the {}", context);
    // The limit kMaxLineBytes (1024) is reported here, not the number of bytes actually read.
    case Kind::LineTooLong: return fmt::format("the {} line exceeds {} bytes", context, kMaxLineBytes);
    case Kind::Greeting: return fmt::format("greeting: {}", greeting.message());
    case Kind::Dialogue: return fmt::format("dialogue: {} was answered {}", command, quoted(answer));
    case Kind::AnnouncedThumbprint:
      return fmt::format("dialogue: the host announced thumbprint {} but presented {}", announced_thumbprint,
                         presented);
    case Kind::CertificateChanged: return "the second tls session presented another certificate than the first";
    case Kind::HandshakeReply:
      return fmt::format("handshake: expected a type {} reply, the host sent type {}", expected, got);
    case Kind::BadRecord: return fmt::format("record: {}", record.message());
    case Kind::RecordMismatch:
      return fmt::format("record: opcode {} sequence {} was answered with opcode {} sequence {}", request.opcode,
                         request.sequence, reply.opcode, reply.sequence);
    case Kind::NotInFlight:
      return fmt::format("record: opcode {} sequence {} answers no read in flight", reply.opcode, reply.sequence);
    case Kind::HostError: return fmt::format("{}: the host reported error {}: {}", context, code, quoted_bare(text));
    case Kind::OpenStatus: return fmt::format("open {}: the host returned status {}", quoted(path), status);
    case Kind::ReadStatus:
      return fmt::format("read {} bytes at offset {}: the host returned status {}", length, offset, status);
    case Kind::PayloadTooLarge:
      return fmt::format("record: {} is {} bytes, more than a record can carry", what, size);
    case Kind::ReplyTooLarge:
      // The bound shown is kMaxAnnouncedBytes, next to the length the reply announced.
      return fmt::format("record: the reply to opcode {} announces {} bytes, more than {}", opcode, length,
                         kMaxAnnouncedBytes);
    case Kind::UnexpectedType:
      return fmt::format("{}: expected a type {} reply, the host sent type {}", context, expected, got);
    case Kind::LegacyReadMismatch:
      return fmt::format("read {} bytes at offset {} was answered with {} bytes at offset {} ({} sent), {} bytes "
                         "announced",
                         length, offset, reply_length, reply_offset, sent, announced);
    case Kind::NoCapacity:
      return fmt::format("open {}: no capacity found from the {} bytes the disk's geometry gives", quoted(path),
                         geometry_bytes);
    case Kind::SessionTag: return "could not draw a session tag from the random generator";
  }
  return {};
}

// Only UnexpectedEof, the stream ending before the buffer is full, becomes Closed. Every other
// IoError is kept whole inside an Io error.
std::expected<void, NfcError> read_exact_with_context(Stream& stream, std::span<std::uint8_t> buffer,
                                                      std::string_view context) {
  auto done = stream.read_exact(buffer);
  if (done) return {};
  if (done.error().kind == IoErrorKind::UnexpectedEof) return std::unexpected(NfcError::closed(context));
  return std::unexpected(NfcError::io(context, std::move(done.error())));
}

std::expected<void, NfcError> write_with_context(Stream& stream, std::span<const std::uint8_t> bytes,
                                                 std::string_view context) {
  // The flush follows the complete write, so buffered bytes leave before the caller waits for a
  // reply. Failures of both steps are reported as Io.
  if (auto written = stream.write_all(bytes); !written) {
    return std::unexpected(NfcError::io(context, std::move(written.error())));
  }
  if (auto flushed = stream.flush(); !flushed) return std::unexpected(NfcError::io(context, std::move(flushed.error())));
  return {};
}

}  // namespace quenlox
