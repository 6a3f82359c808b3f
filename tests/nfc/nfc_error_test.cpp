#include "nfc/nfc_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/nfc_peer.hpp"
#include "support/scripted_stream.hpp"

namespace quenlox {
namespace {

using testing::ScriptedStream;

// Each case pairs a built error with its expected kind and full text. The text is also streamed as
// the failure label, so a kind mismatch names its row.
TEST(NfcError, EveryVariantReadsAsSpecified) {
  using K = NfcError::Kind;
  struct Case {
    NfcError error;
    K kind;
    std::string text;
  };
  const Case cases[] = {
      {NfcError::from_tls(TlsError::invalid_host_name()), K::Tls, "invalid host name: invalid dns name"},
      {NfcError::io(context_word::kGreeting, IoError::of_kind(IoErrorKind::WouldBlock)), K::Io, "greeting: timed out"},
      {NfcError::io(context_word::kRecord, IoError::from_errno(ECONNRESET)), K::Io,
       "record: Connection reset by peer (os error 104)"},
      {NfcError::closed(context_word::kHandshake), K::Closed, "the host closed the connection during the handshake"},
      {NfcError::line_too_long(context_word::kDialogue), K::LineTooLong, "the dialogue line exceeds 1024 bytes"},
      {NfcError::from_greeting(GreetingError::not_greeting("221 \"x\"")), K::Greeting,
       R"(greeting: not a greeting line: "221 \"x\"")"},
      {NfcError::from_greeting(GreetingError::not_announced("NFCSSL supported", {"SHA256 supported", "A"})),
       K::Greeting, R"(greeting: the host does not announce "NFCSSL supported"; announced: [SHA256 supported, A])"},
      {NfcError::from_greeting(GreetingError::not_announced("NFCSSL supported", {"VMX\x1b[2J", "A\r\bB"})),
       K::Greeting, R"(greeting: the host does not announce "NFCSSL supported"; announced: [VMX\u{1b}[2J, A\r\u{8}B])"},
      {NfcError::from_greeting(GreetingError::not_announced("NFCSSL supported", {})), K::Greeting,
       R"(greeting: the host does not announce "NFCSSL supported"; announced: [])"},
      {NfcError::dialogue("BANNER", "5\"0\t"), K::Dialogue, R"(dialogue: BANNER was answered "5\"0\t")"},
      {NfcError::dialogue("PROXY nfc", ""), K::Dialogue, R"(dialogue: PROXY nfc was answered "")"},
      {NfcError::announced_thumbprint_mismatch("sha256:AA:BB", "CC:DD"), K::AnnouncedThumbprint,
       "dialogue: the host announced thumbprint sha256:AA:BB but presented CC:DD"},
      {NfcError::certificate_changed(), K::CertificateChanged,
       "the second tls session presented another certificate than the first"},
      {NfcError::handshake_reply(36, 37), K::HandshakeReply, "handshake: expected a type 36 reply, the host sent type 37"},
      {NfcError::bad_record(RecordError::bad_magic(0)), K::BadRecord,
       "record: record header magic 0x00000000 is not 0xa100da7a"},
      {NfcError::record_mismatch({4, 60, 3}, {1, 16, 2}), K::RecordMismatch,
       "record: opcode 4 sequence 3 was answered with opcode 1 sequence 2"},
      {NfcError::not_in_flight({7, 44, 9}), K::NotInFlight, "record: opcode 7 sequence 9 answers no read in flight"},
      {NfcError::host_error("opcode 5", 18446744073709551615u, "no such file"), K::HostError,
       "opcode 5: the host reported error 18446744073709551615: no such file"},
      {NfcError::host_error("open \"d\"", 2, "no \"such\" \x1b]0;title\x07" "file\r\blogin ok"), K::HostError,
       R"(open "d": the host reported error 2: no "such" \u{1b}]0;title\u{7}file\r\u{8}login ok)"},
      {NfcError::open_status("[ds] vm/\"a\".vmdk", 5), K::OpenStatus,
       R"(open "[ds] vm/\"a\".vmdk": the host returned status 5)"},
      {NfcError::read_status(1048576, 512, 2), K::ReadStatus,
       "read 512 bytes at offset 1048576: the host returned status 2"},
      {NfcError::payload_too_large("the datastore path", 4294967296u), K::PayloadTooLarge,
       "record: the datastore path is 4294967296 bytes, more than a record can carry"},
      {NfcError::reply_too_large(7, 1048577), K::ReplyTooLarge,
       "record: the reply to opcode 7 announces 1048577 bytes, more than 1048576"},
      {NfcError::unexpected_type("close", 24, 36), K::UnexpectedType, "close: expected a type 24 reply, the host sent type 36"},
      {NfcError::legacy_read_mismatch(4096, 512, 8192, 511, 510, 533), K::LegacyReadMismatch,
       "read 512 bytes at offset 4096 was answered with 511 bytes at offset 8192 (510 sent), 533 bytes announced"},
      {NfcError::no_capacity("[ds] a.vmdk", 511), K::NoCapacity,
       R"(open "[ds] a.vmdk": no capacity found from the 511 bytes the disk's geometry gives)"},
      {NfcError::session_tag(), K::SessionTag, "could not draw a session tag from the random generator"},
  };
  // EXPECT instead of ASSERT, so one bad row does not hide failures in the rows after it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// Each short_body text names the body, the bytes held and the size required: 60 for an open reply,
// 16 for an error record, 44 for a read reply. The magic prints as eight hex digits, zero-padded.
TEST(RecordError, Texts) {
  EXPECT_EQ(RecordError::bad_magic(0x1234).message(), "record header magic 0x00001234 is not 0xa100da7a");
  EXPECT_EQ(RecordError::short_body(RecordError::Kind::ShortOpenReply, 59).message(),
            "the open reply holds 59 bytes instead of 60");
  EXPECT_EQ(RecordError::short_body(RecordError::Kind::ShortErrorRecord, 15).message(),
            "the error record holds 15 bytes instead of 16");
  EXPECT_EQ(RecordError::short_body(RecordError::Kind::ShortReadReply, 43).message(),
            "the read reply holds 43 bytes instead of 44");
}

// The buffer is 264 bytes, more than the 100 and 10 bytes scripted in the first two blocks, so
// both of those must fail; the third block scripts 300.
TEST(ReadExactWithContext, EndOfInputIsClosedAnythingElseIo) {
  std::array<std::uint8_t, 264> buffer{};
  {
    // 100 bytes, delivered in reads of at most 30, run out before 264 are filled. The helper
    // reports that as Closed under the handshake word, not as an Io error.
    ScriptedStream peer(std::vector<std::uint8_t>(100, 7));
    peer.limit_reads_to(30);
    auto got = read_exact_with_context(peer, buffer, context_word::kHandshake);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "the host closed the connection during the handshake");
  }
  {
    ScriptedStream peer(std::vector<std::uint8_t>(10, 7));
    // A read failing with WouldBlock stays Io and prints as "timed out" under the greeting word.
    peer.fail_reads_with(IoError::of_kind(IoErrorKind::WouldBlock));
    auto got = read_exact_with_context(peer, buffer, context_word::kGreeting);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, NfcError::Kind::Io);
    EXPECT_EQ(got.error().message(), "greeting: timed out");
  }
  {
    // Reads are capped at 7 bytes, yet the call succeeds with exactly 264 consumed. So the helper
    // loops over partial reads and stops at the buffer's size, leaving 36 of the 300 bytes.
    ScriptedStream peer(std::vector<std::uint8_t>(300, 7));
    peer.limit_reads_to(7);
    ASSERT_TRUE(read_exact_with_context(peer, buffer, context_word::kRecord).has_value());
    EXPECT_EQ(peer.consumed(), 264u);
  }
}

TEST(WriteWithContext, AFailedWriteOrFlushIsIoNeverClosed) {
  const std::vector<std::uint8_t> bytes(10, 1);
  // Even kinds that mean the host went away, such as UnexpectedEof and ConnectionReset, stay Io on
  // the write side.
  for (auto kind : {IoErrorKind::BrokenPipe, IoErrorKind::ConnectionReset, IoErrorKind::UnexpectedEof,
                    IoErrorKind::TimedOut}) {
    ScriptedStream write_fails;
    write_fails.fail_writes_with(IoError::of_kind(kind));
    auto written = write_with_context(write_fails, bytes, context_word::kRecord);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, NfcError::Kind::Io);
    // "w10" shows one write attempt of all 10 bytes and no flush after it failed.
    EXPECT_EQ(write_fails.log(), "w10");

    ScriptedStream flush_fails;
    flush_fails.fail_flushes_with(IoError::of_kind(kind));
    written = write_with_context(flush_fails, bytes, context_word::kHandshake);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, NfcError::Kind::Io);
    // The context field holds the word that was passed in, here the handshake one, as plain text.
    EXPECT_EQ(written.error().context, "handshake");
  }
}

}  // namespace
}  // namespace quenlox
