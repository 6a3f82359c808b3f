/*
 * Tests the record layer. write_record sends header, payload and trailer as one write and one
 * flush. read_bounded_payload refuses lengths above 1048576 before reading. transact_record sends
 * one request, then accepts at most one error record for its sequence and still reads the reply
 * before reporting the host's error. expect_legacy_message checks a legacy frame's type. Each case
 * checks how much input stays unread, which shows where each routine stops.
 */
#include "nfc/records.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/nfc_peer.hpp"
#include "support/scripted_stream.hpp"

namespace quenlox {
namespace {

using testing::ScriptedStream;
using namespace testing::nfc_peer;
using namespace std::string_view_literals;

Bytes to_bytes(const ByteBuffer& buffer) { return Bytes(buffer.begin(), buffer.end()); }

// 91 = 16 header + 60 payload + 15 trailer bytes. The header's length field counts the payload
// only, so it reads 60.
TEST(WriteRecord, HeaderPayloadAndTrailerLeaveInOneWriteThenOneFlush) {
  ScriptedStream peer;
  const Bytes payload = pattern_of(60);
  const Bytes trailer = text_bytes("[ds] vm/vm.vmdk");
  auto sent = write_record(peer, 3, 4, payload, trailer);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, (RecordHeader{4, 60, 3}));
  EXPECT_EQ(peer.log(), "w91 f");
  ASSERT_EQ(peer.writes().size(), 1u);
  EXPECT_EQ(peer.writes()[0], record(4, 3, payload, trailer));
  // The frame starts with the magic bytes in little-endian order.
  EXPECT_EQ(Bytes(peer.writes()[0].begin(), peer.writes()[0].begin() + 4), (Bytes{0x7a, 0xda, 0x00, 0xa1}));
}

TEST(WriteRecord, APayloadBeyondA32BitLengthIsRefusedBeforeAnyWrite) {
  // Address space only: the payload is never touched.
  const std::size_t size = (std::size_t{1} << 32) + 1;
  // Read-only access with MAP_NORESERVE maps 2^32 + 1 bytes without committing memory.
  void* reserved = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  ScriptedStream peer;
  auto sent = write_record(peer, 0, 4, {static_cast<const std::uint8_t*>(reserved), size}, {});
  munmap(reserved, size);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "record: the payload is 4294967297 bytes, more than a record can carry");
  // An empty log shows that the size check comes before any write.
  EXPECT_EQ(peer.log(), "");
}

// The exact cap of 1048576 is accepted and read in full. One byte more is refused with nothing
// consumed. A zero length returns empty without reading, even though reads would fail.
TEST(ReadBoundedPayload, TheLimitIsTestedBeforeAnyRead) {
  const Bytes host(1048577, 0x5A);
  {
    ScriptedStream peer(host);
    auto got = read_bounded_payload(peer, 5, 1048576);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 1048576u);
    EXPECT_EQ(peer.consumed(), 1048576u);
  }
  {
    ScriptedStream peer(host);
    auto got = read_bounded_payload(peer, 5, 1048577);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "record: the reply to opcode 5 announces 1048577 bytes, more than 1048576");
    EXPECT_EQ(peer.consumed(), 0u);
  }
  {
    ScriptedStream peer;
    peer.fail_reads_with(IoError::of_kind(IoErrorKind::TimedOut));
    auto got = read_bounded_payload(peer, 5, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
}

// The reply that a request of opcode 5 with sequence 3 waits for.
struct TransactCase {
  std::string name;
  Bytes host;
  std::optional<Bytes> payload;  // else the error text
  std::string error = {};
  // The number of bytes the stream must still hold after transact_record returns.
  std::size_t left_unread = 0;
};

TEST(TransactRecord, RepliesErrorRecordsAndTheirPriority) {
  const Bytes reply_payload = pattern_of(24);
  const Bytes reply = record(5, 3, reply_payload);
  // A NUL inside an error record's text is kept and shown escaped, as are the other control characters; invalid
  // UTF-8 becomes U+FFFD.
  const std::string host_error = "opcode 5: the host reported error 2: no such \xef\xbf\xbd handle\\0!";
  // An error record for sequence 3 is held while the reply is read, and a failure reading that
  // reply takes priority over the host error. A second error record, or one for another sequence,
  // is a mismatch naming opcode 1. Oversized error text is refused before the reply after it is
  // read.
  const TransactCase cases[] = {
      {"the reply", reply, reply_payload},
      {"an empty reply", record(5, 3, {}), Bytes{}},
      {"a reply of 1048576 bytes", record(5, 3, Bytes(1048576, 1)), Bytes(1048576, 1)},
      {"a reply of 1048577 bytes", join({header(5, 1048577, 3), Bytes(100, 1)}), std::nullopt,
       "record: the reply to opcode 5 announces 1048577 bytes, more than 1048576", 100},
      {"a magic of 0", join({header(5, 0, 3, 0)}), std::nullopt,
       "record: record header magic 0x00000000 is not 0xa100da7a"},
      {"an error record, then the reply", join({error_record(3, 2, "no such \xff handle\0!"sv), reply}),
       std::nullopt, host_error},
      {"an error record with control characters", join({error_record(3, 2, "\x1b[2J\x1b]0;t\x07\rok\b"), reply}),
       std::nullopt, R"(opcode 5: the host reported error 2: \u{1b}[2J\u{1b}]0;t\u{7}\rok\u{8})"},
      {"an error record with a longer body", join({error_record(3, 2, "x", 40), reply}), std::nullopt,
       "opcode 5: the host reported error 2: x"},
      {"two error records", join({error_record(3, 2, "a"), error_record(3, 9, "b")}), std::nullopt,
       "record: opcode 5 sequence 3 was answered with opcode 1 sequence 3", 16 + 1},
      {"an error record for another sequence", join({error_record(2, 2, "a"), reply}), std::nullopt,
       "record: opcode 5 sequence 3 was answered with opcode 1 sequence 2", 16 + 1 + reply.size()},
      {"an error record of 15 bytes", join({error_record(3, 2, "", 15), reply}), std::nullopt,
       "record: the error record holds 15 bytes instead of 16", reply.size()},
      {"an error text of 1048577 bytes", join({record(1, 3, [] {
                                                 // A 16-byte error body whose u32 at offset 12
                                                 // announces 1048577 text bytes.
                                                 Bytes body(16, 0);
                                                 set_u32(body, 12, 1048577);
                                                 return body;
                                               }()),
                                               reply}),
       std::nullopt, "record: the reply to opcode 5 announces 1048577 bytes, more than 1048576", reply.size()},
      {"an error record, then the end", error_record(3, 2, "gone"), std::nullopt,
       "the host closed the connection during the record"},
      {"an error record, then a bad magic", join({error_record(3, 2, "a"), header(5, 0, 3, 7)}), std::nullopt,
       "record: record header magic 0x00000007 is not 0xa100da7a"},
      {"an error record, then a reply too large", join({error_record(3, 2, "a"), header(5, 1048577, 3)}),
       std::nullopt, "record: the reply to opcode 5 announces 1048577 bytes, more than 1048576"},
      {"a reply of another opcode", record(4, 3, reply_payload), std::nullopt,
       "record: opcode 5 sequence 3 was answered with opcode 4 sequence 3", 24},
      {"a reply of another sequence", record(5, 4, reply_payload), std::nullopt,
       "record: opcode 5 sequence 3 was answered with opcode 5 sequence 4", 24},
      {"the end inside a header", Bytes(reply.begin(), reply.begin() + 9), std::nullopt,
       "the host closed the connection during the record"},
      {"the end inside the payload", Bytes(reply.begin(), reply.end() - 1), std::nullopt,
       "the host closed the connection during the record"},
  };
  // Every case writes the same 32-byte request with sequence 3 and leaves next_sequence at 4,
  // whatever the reply.
  const Bytes request_payload(16, 0);
  for (const TransactCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, peer] = scripted_client(c.host, false, 3);
    auto got = transact_record(client, 5, request_payload, {});
    EXPECT_EQ(client.next_sequence, 4u);
    EXPECT_EQ(peer->log(), "w32 f");
    EXPECT_EQ(peer->written(), record(5, 3, request_payload));
    if (c.payload) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(to_bytes(*got), *c.payload);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(peer->unread(), c.left_unread);
  }
}

// The host error keeps its context, code and text as separate fields.
TEST(TransactRecord, TheHostErrorKeepsItsFields) {
  auto [client, peer] = scripted_client(join({error_record(3, 17, "t"), record(5, 3, {})}), false, 3);
  auto got = transact_record(client, 5, Bytes(16, 0), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, NfcError::Kind::HostError);
  EXPECT_EQ(got.error().context, "opcode 5");
  EXPECT_EQ(got.error().code, 17u);
  EXPECT_EQ(got.error().text, "t");
}

// The counter moves from 8 to 9 even though the write failed, so the next request gets a new
// number.
TEST(TransactRecord, AFailedWriteStillUsesUpTheSequenceNumber) {
  auto [client, peer] = scripted_client({}, false, 8);
  peer->fail_writes_with(IoError::from_errno(EPIPE));
  auto got = transact_record(client, 3, Bytes(16, 0), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "record: Broken pipe (os error 32)");
  EXPECT_EQ(client.next_sequence, 9u);
}

// Starting at 0xFFFFFFFF, the first request uses that value. The counter then wraps to 0 for the
// second request and ends at 1.
TEST(TransactRecord, TheSequenceNumberWrapsAfter2To32Requests) {
  auto [client, peer] = scripted_client(join({record(2, 0xFFFFFFFF, {}), record(9, 0, {})}), false, 0xFFFFFFFF);
  ASSERT_TRUE(transact_record(client, 2, Bytes(16, 0), {}).has_value());
  EXPECT_EQ(client.next_sequence, 0u);
  ASSERT_TRUE(transact_record(client, 9, Bytes(12, 0), {}).has_value());
  EXPECT_EQ(client.next_sequence, 1u);
  EXPECT_EQ(peer->written(), join({record(2, 0xFFFFFFFF, Bytes(16, 0)), record(9, 0, Bytes(12, 0))}));
}

// A host error's text loses exactly one trailing NUL, so a second NUL shows as \0, and invalid
// UTF-8 becomes U+FFFD. A text length above 1048576 is refused and named under the expected type
// 24. 100 zero bytes are too few for a whole frame.
TEST(ExpectLegacyMessage, TheExpectedTypeAHostErrorOrAnotherType) {
  struct Case {
    std::string name;
    Bytes host;
    std::string error;  // empty: the message is returned
  };
  const Case cases[] = {
      {"the expected type", legacy(24), ""},
      {"a host error with its NUL", legacy_error(3, text_bytes(std::string_view("no disk\0", 8))),
       "close: the host reported error 3: no disk"},
      {"a host error without a NUL", legacy_error(3, text_bytes("no disk")), "close: the host reported error 3: no disk"},
      {"a host error with two NULs", legacy_error(3, text_bytes(std::string_view("x\0\0", 3))),
       "close: the host reported error 3: x\\0"},
      {"a host error without text", legacy_error(4294967295u, {}), "close: the host reported error 4294967295: "},
      {"a host error not in UTF-8", legacy_error(1, Bytes{'a', 0xC3, 0}),
       "close: the host reported error 1: a\xef\xbf\xbd"},
      {"a host error of 1048577 bytes", [] {
         Bytes message = legacy_error(1, {});
         set_u32(message, 12, 1048577);
         return message;
       }(),
       "record: the reply to opcode 24 announces 1048577 bytes, more than 1048576"},
      {"another type", legacy(36), "close: expected a type 24 reply, the host sent type 36"},
      {"the end inside the message", Bytes(100, 0), "the host closed the connection during the record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream peer(c.host);
    auto got = expect_legacy_message(peer, 24, "close");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // On success the whole frame is returned as received, header included.
      EXPECT_EQ(Bytes(got->begin(), got->end()), c.host);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Reads a little-endian u64 at the given offset. Offset 2 would need bytes 2 to 9 of a 9-byte
// body, one past its end.
TEST(RecordU64AtDeathTest, ReadingPastTheBodyStopsTheProcess) {
  const Bytes body{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(record_u64_at(body, 1), 0x0908070605040302u);
  EXPECT_DEATH((void)record_u64_at(body, 2), "lies past the 9 bytes held");
}

}  // namespace
}  // namespace quenlox
