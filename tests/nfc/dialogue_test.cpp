/*
 * Tests the ticket dialogue and the session tag against a ScriptedStream peer. The peer is fed
 * canned CR LF reply lines and records every byte written, plus a log of writes and flushes. A
 * self-signed certificate is built once and shared by every test; its DER is passed as the
 * certificate the host presented, and its SHA-256 digest, printed in several forms, is what the
 * host announces. The tests cover how a tag is built from bytes or drawn at random, and how a
 * reply line is read and trimmed. They also show how each dialect words its THUMBPRINT line and
 * judges the replies, and what the transcript writes to stderr, with the ticket masked.
 */
#include "nfc/dialogue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/certs.hpp"
#include "support/nfc_peer.hpp"
#include "support/scripted_stream.hpp"

namespace quenlox {
namespace {

using testing::ScriptedStream;
using testing::nfc_peer::Bytes;
using testing::nfc_peer::text_bytes;

// A ticket with spaces and a hyphen; it must be written verbatim and masked in the transcript.
constexpr std::string_view kTicket = "52 8f 1a c4-0b 77 e2 19";

// Copies the text's characters into the tag.
SessionTag tag_of(std::string_view text) {
  SessionTag tag;
  std::copy(text.begin(), text.end(), tag.chars.begin());
  return tag;
}

// A fixed tag, so the written THUMBPRINT line is predictable.
const SessionTag kTag = tag_of("Ab+/09zZqQ+xY7/k");

// Prints the digest in upper or lower case, with or without colons, to test which announced forms
// are accepted.
std::string hex(const std::uint8_t* bytes, std::size_t size, bool upper, bool colons) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (colons && i > 0) out += ':';
    out += upper ? fmt::format("{:02X}", bytes[i]) : fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

struct Host {
  // The digest is SHA-256 over the certificate DER, the form the record dialect compares against
  // the announced thumbprint.
  Host() : der(testing::make_self_signed({}).der()) { SHA256(der.data(), der.size(), digest); }
  std::string digest_text(bool upper, bool colons) const { return hex(digest, sizeof digest, upper, colons); }

  std::vector<std::uint8_t> der;
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
};

const Host& host() {
  // Built on first use and shared by every test, so only one certificate is made.
  static const Host instance;
  return instance;
}

// A peer that gives these reply lines, each ended by CR LF.
ScriptedStream replying(std::initializer_list<std::string> replies) {
  ScriptedStream peer;
  for (const std::string& reply : replies) peer.feed(text_bytes(reply + "\r\n"));
  return peer;
}

// The host's DER is passed as the certificate the host presented over TLS.
std::expected<void, NfcError> run(ScriptedStream& peer, bool legacy, Transport transport = Transport::Nfcssl,
                                  const Transcript& transcript = Transcript{}) {
  return run_ticket_dialogue(peer, kTicket, kTag, host().der, transport, legacy, transcript);
}

std::string written_text(const ScriptedStream& peer) {
  const Bytes all = peer.written();
  return std::string(all.begin(), all.end());
}

TEST(SessionTag, EachByteGivesTheCharacterOfItsLowSixBits) {
  // Only the low six bits pick the character: 0, 64, 128 and 192 all give 'A', 255 and 63 give
  // '/', 25 'Z', 26 'a', 51 'z', 52 '0', 61 '9', 62 '+', and 1, 65, 129 and 193 give 'B'.
  std::array<std::uint8_t, kSessionTagLength> bytes{0, 64, 128, 192, 63, 255, 25, 26, 51, 52, 61, 62, 1, 65, 129, 193};
  EXPECT_EQ(session_tag_from(bytes).text(), "AAAA//Zaz09+BBBB");
}

TEST(SessionTag, DrawnTagsAreSixteenCharactersOfTheAlphabet) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto first = draw_session_tag();
  auto second = draw_session_tag();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  for (char c : first->text()) EXPECT_NE(alphabet.find(c), std::string_view::npos);
  EXPECT_EQ(first->text().size(), 16u);
  // Two draws are random, so they differ.
  EXPECT_NE(first->text(), second->text());
}

TEST(ReadDialogueLine, TrailingWhiteSpaceGoesLeadingStays) {
  // Tab and the ideographic space U+3000 are stripped from the end while the leading space stays;
  // the 4 unread bytes are "next".
  ScriptedStream peer(text_bytes(" 220 a\t \u3000\r\nnext"));
  auto line = read_dialogue_line(peer);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, " 220 a");
  EXPECT_EQ(peer.unread(), 4u);
}

TEST(ReadDialogueLine, FailuresNameTheDialogue) {
  // The line limit is 1024 bytes; reading stops with exactly 1024 consumed.
  ScriptedStream too_long(Bytes(1025, 'x'));
  EXPECT_EQ(read_dialogue_line(too_long).error().message(), "the dialogue line exceeds 1024 bytes");
  EXPECT_EQ(too_long.consumed(), 1024u);
  // End of stream before CR LF is reported as the host closing during the dialogue.
  ScriptedStream closed(text_bytes("220"));
  EXPECT_EQ(read_dialogue_line(closed).error().message(), "the host closed the connection during the dialogue");
  ScriptedStream reset;
  // An I/O error keeps the OS text, prefixed with "dialogue: ".
  reset.fail_reads_with(IoError::from_errno(ECONNRESET));
  EXPECT_EQ(read_dialogue_line(reset).error().message(), "dialogue: Connection reset by peer (os error 104)");
}

TEST(TicketDialogue, RecordDialectSendsEachLineInOneWriteAndChecksTheAnnouncedThumbprint) {
  auto peer = replying({"220 VMware Authentication Daemon", "200 " + host().digest_text(true, true),
                        "200 Connect ha-nfcssl"});
  testing::CaptureFd err(2);
  auto done = run(peer, false, Transport::Nfcssl, Transcript{true});
  const std::string transcript = err.take();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(written_text(peer), std::string("SESSION ") + std::string(kTicket) +
                                    "\r\nBANNER \r\nTHUMBPRINT_SHA2 Ab+/09zZqQ+xY7/k\r\nPROXY nfcssl\r\n");
  // Each line is one write followed by a flush: "SESSION " (8 bytes) plus the ticket plus CR LF
  // (2), "BANNER \r\n" is 9, "THUMBPRINT_SHA2 " (16) plus the 16-character tag plus CR LF is 34,
  // and "PROXY nfcssl\r\n" is 14.
  EXPECT_EQ(peer.log(), "w" + std::to_string(10 + kTicket.size()) + " f w9 f w34 f w14 f");
  EXPECT_EQ(transcript,
            "> SESSION <ticket>\n"
            "> BANNER \n"
            "< 220 VMware Authentication Daemon\n"
            "> THUMBPRINT_SHA2 Ab+/09zZqQ+xY7/k\n"
            "< 200 " + host().digest_text(true, true) + "\n"
            "> PROXY nfcssl\n"
            "< 200 Connect ha-nfcssl\n");
  EXPECT_EQ(transcript.find(kTicket), std::string::npos);
  // The dialogue reads exactly the three replies and nothing beyond them.
  EXPECT_EQ(peer.unread(), 0u);
}

TEST(TicketDialogue, LegacyDialectSendsThumbprintAndDoesNotCheckTheRest) {
  // In the legacy dialect, any 200 reply with text after it passes the THUMBPRINT step.
  auto peer = replying({"220 x", "200 whatever the host says", "200 Connect ha-nfc"});
  auto done = run(peer, true, Transport::Nfc);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(written_text(peer), std::string("SESSION ") + std::string(kTicket) +
                                    "\r\nBANNER \r\nTHUMBPRINT Ab+/09zZqQ+xY7/k\r\nPROXY nfc\r\n");
}

TEST(TicketDialogue, RepliesAreJudgedAsSpecified) {
  const std::string good = "200 " + host().digest_text(true, true);
  struct Case {
    std::vector<std::string> replies;
    bool legacy;
    Transport transport;
    std::string error;  // empty: success
  };
  // A banner reply passes if it starts with 220, as 2200 does; 22 and " 220" fail, and an invalid
  // byte is shown as U+FFFD. A THUMBPRINT reply of 200 with no text after it fails in both
  // dialects, even with trailing blanks. The announced digest may be in upper or lower case, with
  // or without colons, but not with a sha256: prefix or truncated. PROXY must get exactly "200
  // Connect ha-" plus the transport, case-sensitive, with trailing blanks ignored.
  const Case cases[] = {
      {{"220", good, "200 Connect ha-nfcssl"}, false, Transport::Nfcssl, ""},
      {{"2200", good, "200 Connect ha-nfcssl"}, false, Transport::Nfcssl, ""},
      {{"22"}, false, Transport::Nfcssl, R"(dialogue: BANNER was answered "22")"},
      {{" 220"}, false, Transport::Nfcssl, R"(dialogue: BANNER was answered " 220")"},
      {{"\xff" "220"}, false, Transport::Nfcssl, "dialogue: BANNER was answered \"\xef\xbf\xbd" "220\""},
      {{"220", "200"}, false, Transport::Nfcssl, R"(dialogue: THUMBPRINT_SHA2 was answered "200")"},
      {{"220", "200"}, true, Transport::Nfcssl, R"(dialogue: THUMBPRINT was answered "200")"},
      {{"220", "200  \t"}, true, Transport::Nfcssl, R"(dialogue: THUMBPRINT was answered "200")"},
      {{"220", "200 x", "200 Connect ha-nfcssl"}, true, Transport::Nfcssl, ""},
      {{"220", "200 " + host().digest_text(false, false), "200 Connect ha-nfcssl"}, false, Transport::Nfcssl, ""},
      {{"220", "200 " + host().digest_text(false, true), "200 Connect ha-nfcssl"}, false, Transport::Nfcssl, ""},
      {{"220", "200 sha256:" + host().digest_text(true, true)},
       false,
       Transport::Nfcssl,
       R"(dialogue: THUMBPRINT_SHA2 was answered "200 sha256:)" + host().digest_text(true, true) + "\""},
      {{"220", "200 " + host().digest_text(true, false).substr(2)},
       false,
       Transport::Nfcssl,
       R"(dialogue: THUMBPRINT_SHA2 was answered "200 )" + host().digest_text(true, false).substr(2) + "\""},
      {{"220", good, "200 Connect ha-nfcssl \t"}, false, Transport::Nfcssl, ""},
      {{"220", good, "200 Connect ha-nfc"}, false, Transport::Nfcssl,
       R"(dialogue: PROXY nfcssl was answered "200 Connect ha-nfc")"},
      {{"220", good, "200 Connect ha-nfcssl"}, false, Transport::Nfc,
       R"(dialogue: PROXY nfc was answered "200 Connect ha-nfcssl")"},
      {{"220", good, "200 connect ha-nfc"}, false, Transport::Nfc,
       R"(dialogue: PROXY nfc was answered "200 connect ha-nfc")"},
      {{"220", good, ""}, false, Transport::Nfc, R"(dialogue: PROXY nfc was answered "")"},
      {{"220", good}, false, Transport::Nfc, "the host closed the connection during the dialogue"},
  };
  for (const Case& c : cases) {
    ScriptedStream peer;
    for (const std::string& reply : c.replies) peer.feed(text_bytes(reply + "\r\n"));
    auto done = run(peer, c.legacy, c.transport);
    // A failing case is labelled with its last reply line.
    EXPECT_EQ(done ? std::string() : done.error().message(), c.error) << c.replies.back();
  }
}

TEST(TicketDialogue, AnotherAnnouncedDigestIsAnnouncedThumbprint) {
  std::string other = host().digest_text(true, true);
  // Changing the first character gives a digest that differs from the presented one.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto peer = replying({"220", "200 " + other});
  auto done = run(peer, false);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, NfcError::Kind::AnnouncedThumbprint);
  EXPECT_EQ(done.error().message(), "dialogue: the host announced thumbprint sha256:" + other + " but presented " +
                                        host().digest_text(true, true));
  // The PROXY line never left.
  EXPECT_EQ(peer.writes().size(), 3u);
}

TEST(TicketDialogue, AFailedCheckComesAfterTheReplyInTheTranscriptAFailedWriteLeavesNoLine) {
  // The failing BANNER reply is still written to the transcript before the error is returned.
  auto peer = replying({"500 no"});
  testing::CaptureFd err(2);
  auto done = run(peer, false, Transport::Nfcssl, Transcript{true});
  EXPECT_EQ(err.take(), "> SESSION <ticket>\n> BANNER \n< 500 no\n");
  EXPECT_EQ(done.error().message(), R"(dialogue: BANNER was answered "500 no")");

  ScriptedStream broken;
  // When the flush of the first line fails with EPIPE, the transcript stays empty and the error is
  // of kind Io.
  broken.fail_flushes_with(IoError::from_errno(EPIPE));
  testing::CaptureFd err2(2);
  auto failed = run(broken, false, Transport::Nfcssl, Transcript{true});
  EXPECT_EQ(err2.take(), "");
  EXPECT_EQ(failed.error().message(), "dialogue: Broken pipe (os error 32)");
  EXPECT_EQ(failed.error().kind, NfcError::Kind::Io);
}

}  // namespace
}  // namespace quenlox
