/*
 * Tests perform_handshake in both dialects against ScriptedStream hosts. Requests are rebuilt byte
 * for byte from legacy() messages with words set at fixed offsets. Replies are 264-byte messages
 * in which only the type matters. Each test checks the order of writes, flushes and reads through
 * the stream log, along with the unread remainder and the transcript on standard error.
 */
#include "nfc/handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/capture.hpp"
#include "support/nfc_peer.hpp"
#include "support/scripted_stream.hpp"

namespace quenlox {
namespace {

using testing::ScriptedStream;
using namespace testing::nfc_peer;

SessionTag tag_of(std::string_view text) {
  SessionTag tag;
  std::copy(text.begin(), text.end(), tag.chars.begin());
  return tag;
}

// Sixteen characters; tag_message writes the same text at offset 4 of message 43, so the two must
// agree.
const SessionTag kTag = tag_of("Ab+/09zZqQ+xY7/k");

// A host reply: only its type matters, so the rest is filled with noise.
Bytes reply(std::uint32_t type) {
  Bytes message(264, 0xEE);
  set_u32(message, 0, type);
  return message;
}

// The messages as the host expects them, built here byte by byte.
Bytes message(std::uint32_t type, std::initializer_list<std::pair<std::size_t, std::uint32_t>> words = {}) {
  Bytes bytes = legacy(type);
  for (auto [offset, value] : words) set_u32(bytes, offset, value);
  return bytes;
}

// Message 43 carries the tag's characters from offset 4, with no other word set.
Bytes tag_message() {
  Bytes bytes = legacy(43);
  const Bytes tag = text_bytes("Ab+/09zZqQ+xY7/k");
  std::copy(tag.begin(), tag.end(), bytes.begin() + 4);
  return bytes;
}

TEST(Handshake, RecordDialectSendsNineMessagesByteForByte) {
  // Three replies answer the six writes: 36 and 51 after the first three writes, and 52 after the
  // last three.
  ScriptedStream host(join({reply(36), reply(51), reply(52)}));
  testing::CaptureFd err(2);
  auto done = perform_handshake(host, kTag, false, Transcript{true});
  const std::string transcript = err.take();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // Every write is flushed on its own. The 278-byte write is message 54 followed by the 14 bytes
  // of text.
  EXPECT_EQ(host.log(), "w264 f w264 f w264 f w278 f w264 f w264 f");
  ASSERT_EQ(host.writes().size(), 6u);
  EXPECT_EQ(host.writes()[0], tag_message());
  EXPECT_EQ(host.writes()[1], message(33));
  EXPECT_EQ(host.writes()[2], message(51, {{4, 12}, {8, 1}}));
  EXPECT_EQ(host.writes()[3], join({message(54, {{4, 7}, {8, 7}}), text_bytes("quenloxnbdmode")}));
  EXPECT_EQ(host.writes()[4], message(55, {{4, 3}}));
  EXPECT_EQ(host.writes()[5], message(52));
  // Nothing beyond the third reply is read.
  EXPECT_EQ(host.unread(), 0u);
  EXPECT_EQ(transcript,
            "> handshake type 43\n> handshake type 33\n> handshake type 51\n< handshake type 36\n"
            "< handshake type 51\n> handshake type 54\n> handshake type 55\n> handshake type 52\n"
            "< handshake type 52\n");
}

TEST(Handshake, RecordDialectSendsThreeBeforeReadingAndThreeMoreBeforeTheLastReply) {
  // With no replies, the handshake fails at its first read, after its first three writes.
  ScriptedStream silent;
  EXPECT_EQ(perform_handshake(silent, kTag, false, Transcript{}).error().message(),
            "the host closed the connection during the handshake");
  EXPECT_EQ(silent.log(), "w264 f w264 f w264 f");

  // The last three writes go out before the missing third reply is awaited, so the failure is a
  // closed connection.
  ScriptedStream two_replies(join({reply(36), reply(51)}));
  EXPECT_EQ(perform_handshake(two_replies, kTag, false, Transcript{}).error().kind, NfcError::Kind::Closed);
  EXPECT_EQ(two_replies.log(), "w264 f w264 f w264 f w278 f w264 f w264 f");
}

TEST(Handshake, LegacyDialectSendsTwoAndReadsOne) {
  // The five bytes after the reply remain unread, so the legacy handshake stops after reading one
  // message.
  ScriptedStream host(join({reply(36), text_bytes("after")}));
  testing::CaptureFd err(2);
  auto done = perform_handshake(host, kTag, true, Transcript{true});
  EXPECT_EQ(err.take(), "> handshake type 43\n> handshake type 33\n< handshake type 36\n");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(host.writes(), (std::vector<Bytes>{tag_message(), message(33)}));
  EXPECT_EQ(host.unread(), 5u);
}

TEST(Handshake, AReplyOfAnotherTypeFailsAfterItsTranscriptLine) {
  struct Case {
    Bytes replies;
    bool legacy;
    std::string error;
    std::string last_line;
  };
  // Each case names the reply type its step expects, and the transcript line of the unexpected
  // reply is written before the error is returned.
  const Case cases[] = {
      {reply(37), false, "handshake: expected a type 36 reply, the host sent type 37", "< handshake type 37\n"},
      {join({reply(36), reply(36)}), false, "handshake: expected a type 51 reply, the host sent type 36",
       "< handshake type 36\n"},
      {join({reply(36), reply(51), reply(20)}), false, "handshake: expected a type 52 reply, the host sent type 20",
       "< handshake type 20\n"},
      {reply(52), true, "handshake: expected a type 36 reply, the host sent type 52", "< handshake type 52\n"},
  };
  for (const Case& c : cases) {
    ScriptedStream host(c.replies);
    testing::CaptureFd err(2);
    auto done = perform_handshake(host, kTag, c.legacy, Transcript{true});
    const std::string transcript = err.take();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, NfcError::Kind::HandshakeReply);
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_TRUE(transcript.ends_with(c.last_line)) << transcript;
  }
}

TEST(Handshake, IoFailuresNameTheHandshake) {
  const Bytes whole = reply(36);
  // A reply cut at 100 of its 264 bytes counts as the host closing the connection.
  ScriptedStream cut(Bytes(whole.begin(), whole.begin() + 100));
  EXPECT_EQ(perform_handshake(cut, kTag, true, Transcript{}).error().message(),
            "the host closed the connection during the handshake");

  ScriptedStream timed_out;
  timed_out.fail_reads_with(IoError::of_kind(IoErrorKind::TimedOut));
  EXPECT_EQ(perform_handshake(timed_out, kTag, true, Transcript{}).error().message(), "handshake: timed out");

  // The line of a message is written before the message, so it stands when the write fails.
  ScriptedStream broken;
  broken.fail_writes_with(IoError::from_errno(EPIPE));
  testing::CaptureFd err(2);
  // The first write fails, so nothing after message 43 is attempted, and the error keeps its I/O
  // kind.
  auto failed = perform_handshake(broken, kTag, false, Transcript{true});
  EXPECT_EQ(err.take(), "> handshake type 43\n");
  EXPECT_EQ(failed.error().kind, NfcError::Kind::Io);
  EXPECT_EQ(failed.error().message(), "handshake: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace quenlox
