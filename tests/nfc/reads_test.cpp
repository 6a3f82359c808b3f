/*
 * Exercises sending read requests and receiving their replies in both dialects an NfcClient
 * speaks. In the record dialect each read is a 60-byte record with a sequence number, and replies
 * are matched against the in-flight list by that number. In the legacy dialect one 264-byte
 * message 46 is answered by a data header and bytes. scripted_client builds a client over a
 * ScriptedStream, whose log, writes and unread count show what crossed the wire. Cases cover where
 * chunk bytes land, replies out of order, each failure with how much input stays unread, the
 * 1048576-byte cap, and a bare socketpair without TLS.
 */
#include "nfc/reads.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/nfc_peer.hpp"
#include "support/scripted_stream.hpp"

namespace quenlox {
namespace {

using testing::ScriptedStream;
using namespace testing::nfc_peer;

// Copies a ByteBuffer into Bytes so that EXPECT_EQ can compare it with expected vectors.
Bytes to_bytes(const ByteBuffer& buffer) { return Bytes(buffer.begin(), buffer.end()); }

// Builds the 44-byte payload of a record-dialect read request: 8+4+4+8+8+4+4+4 bytes. The fields
// are the handle, a constant 1, the code passed in, the offset, the length as a u64 and then twice
// as a u32, and a zero. With the 16-byte header that makes the 60-byte records in the w60 log
// entries.
Bytes read_request_payload(std::uint64_t handle, std::uint32_t code, std::uint64_t offset, std::uint32_t length) {
  Bytes payload;
  put_u64(payload, handle);
  put_u32(payload, 1);
  put_u32(payload, code);
  put_u64(payload, offset);
  put_u64(payload, length);
  put_u32(payload, length);
  put_u32(payload, length);
  put_u32(payload, 0);
  return payload;
}

// Three reads in flight, with the sequence numbers that follow a fresh open.
const std::vector<ReadRequest> kInFlight = {
    {0, {7, 44, 4}, 1048576},
    {1048576, {7, 44, 5}, 512},
    {1049088, {7, 44, 6}, 4096},
};

// The seed of 4 gives the three requests sequences 4, 5 and 6 and leaves next_sequence at 7,
// matching kInFlight. Each entry holds the offset, the request header {opcode 7, length 44,
// sequence} and the length.
TEST(SendReadRequest, RecordDialectOneRecordPerReadNeverWaiting) {
  auto [client, peer] = scripted_client({}, false, 4);
  peer->fail_reads_with(IoError::of_kind(IoErrorKind::TimedOut));  // a read would fail the test
  std::vector<ReadRequest> sent;
  for (const ReadRequest& read : kInFlight) {
    auto request = send_read_request(client, 0x1122334455667788, read.offset, read.length, 3);
    ASSERT_TRUE(request.has_value()) << request.error().message();
    sent.push_back(*request);
  }
  EXPECT_EQ(sent, kInFlight);
  EXPECT_EQ(client.next_sequence, 7u);
  // Each request is its own 60-byte write followed by a flush, so the host sees each read as soon
  // as it is queued.
  EXPECT_EQ(peer->log(), "w60 f w60 f w60 f");
  // The second write is the 512-byte read at offset 1048576, sent as opcode 7 with sequence 5,
  // carrying handle 0x1122334455667788 and code 3.
  EXPECT_EQ(peer->writes()[1], record(7, 5, read_request_payload(0x1122334455667788, 3, 1048576, 512)));
  EXPECT_EQ(peer->consumed(), 0u);
}

// In the legacy dialect the handle (99) and the code (3) are not sent, and next_sequence stays 0.
// The returned header is {46, 0, 0}.
TEST(SendReadRequest, LegacyDialectMessage46WithoutHandleOrCompression) {
  auto [client, peer] = scripted_client({}, true, 0);
  auto request = send_read_request(client, 99, 0x0102030405060708, 512, 3);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, (ReadRequest{0x0102030405060708, {46, 0, 0}, 512}));
  EXPECT_EQ(client.next_sequence, 0u);
  EXPECT_EQ(peer->log(), "w264 f");
  // The expected 264-byte message is a type 46 frame with the offset stored at byte 12 and the
  // length at byte 20.
  Bytes expected = legacy(46);
  set_u64(expected, 12, 0x0102030405060708);
  set_u32(expected, 20, 512);
  EXPECT_EQ(peer->written(), expected);
}

TEST(SendReadRequest, AFailedWriteIsIoRecord) {
  // Both dialects report a failed flush under the record word.
  for (bool legacy_host : {false, true}) {
    auto [client, peer] = scripted_client({}, legacy_host, 4);
    peer->fail_flushes_with(IoError::from_errno(ECONNRESET));
    auto request = send_read_request(client, 1, 0, 512, 0);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(), "record: Connection reset by peer (os error 104)");
  }
}

// The host sends three replies. Sequence 5 carries 512 plain bytes for index 1, sequence 6 carries
// a chunk whose header flag is 3 for index 2, and sequence 4 carries 16 bytes for index 0. The
// destination hands out a span for index 1 only.
TEST(ReceiveReadReply, UncompressedBytesGoToTheDestinationOffered) {
  const Bytes small = pattern_of(512, 3);
  const Bytes packed = pattern_of(100, 1);
  const Bytes declined = pattern_of(16, 4);
  const Bytes host = join({
      read_reply(5, {0, 0, 1048576, 512, 0, 512}, small),
      read_reply(6, {0, 3, 1049088, 4096, 0, 2048}, packed),
      read_reply(4, {0, 0, 0, 1048576, 0, 16}, declined),
  });
  auto [client, peer] = scripted_client(host, false, 7);
  Bytes target(512, 0xEE);
  std::vector<std::size_t> asked;
  // Records which in-flight index it is asked about. Returning an empty span declines the offer.
  const ChunkDestination destination = [&](std::size_t index, const ChunkHeader&) -> std::span<std::uint8_t> {
    asked.push_back(index);
    return index == 1 ? std::span<std::uint8_t>(target) : std::span<std::uint8_t>();
  };

  auto placed = receive_read_reply(client, kInFlight, &destination);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  // placed set with empty data means the 512 bytes went straight into target, replacing its 0xEE
  // fill.
  EXPECT_TRUE(placed->placed);
  EXPECT_TRUE(placed->data.empty());
  EXPECT_EQ(target, small);
  // A compressed chunk is never offered; a declined one is read into the chunk's own bytes.
  for (const Bytes& expected : {packed, declined}) {
    auto chunk = receive_read_reply(client, kInFlight, &destination);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
    EXPECT_FALSE(chunk->placed);
    EXPECT_EQ(to_bytes(chunk->data), expected);
  }
  // Only indexes 1 and 0 reach the callback; index 2, with flag 3, is absent from the list.
  EXPECT_EQ(asked, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(peer->unread(), 0u);
}

// Two halves of the 4096-byte read at index 2 arrive around the reply for index 1, and the
// zero-length reply for index 0 comes last. Each is matched by its sequence, whatever the order of
// arrival.
TEST(ReceiveReadReply, RepliesAreMatchedBySequenceInAnyOrder) {
  const Bytes first_half = pattern_of(100, 1);
  const Bytes second_half = pattern_of(200, 2);
  const Bytes small = pattern_of(512, 3);
  const Bytes host = join({
      read_reply(6, {0, 1, 1049088, 4096, 2048, 2048}, second_half),
      read_reply(5, {0, 0, 1048576, 512, 0, 512}, small),
      read_reply(6, {0, 3, 1049088, 4096, 0, 2048}, first_half),
      read_reply(4, {0, 0, 0, 1048576, 0, 0}, {}),
  });
  auto [client, peer] = scripted_client(host, false, 7);
  // A 37-byte cap on reads makes headers and payloads arrive over several partial reads.
  peer->limit_reads_to(37);
  struct Expected {
    std::size_t index;
    ChunkHeader header;
    Bytes data;
  };
  const Expected expected[] = {
      {2, {1049088, 4096, 2048, 2048, 1}, second_half},
      {1, {1048576, 512, 0, 512, 0}, small},
      {2, {1049088, 4096, 0, 2048, 3}, first_half},
      {0, {0, 1048576, 0, 0, 0}, {}},
  };
  for (const Expected& e : expected) {
    auto chunk = receive_read_reply(client, kInFlight);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
    EXPECT_EQ(chunk->index, e.index);
    EXPECT_EQ(chunk->header, e.header);
    EXPECT_EQ(to_bytes(chunk->data), e.data);
  }
  EXPECT_EQ(peer->unread(), 0u);
  // An empty log shows that receiving never writes or flushes.
  EXPECT_EQ(peer->log(), "");
}

// left_unread shows where receive_read_reply stops consuming on each failure.
TEST(ReceiveReadReply, RecordDialectFailures) {
  struct Case {
    std::string name;
    Bytes host;
    std::string error;
    std::size_t left_unread = 0;
  };
  Bytes short_payload(43, 0);
  // The 44-byte reply payload with status 2, announcing 512 chunk bytes. That case appends those
  // bytes, and they stay unread because the status check comes first.
  Bytes status_two = read_reply_payload({2, 0, 1048576, 512, 0, 512}, 512);
  // A valid reply for index 0 follows several failures. Its full size in left_unread shows that
  // reading stops at the failing record.
  const Bytes next = read_reply(4, {0, 0, 0, 1048576, 0, 0}, {});
  // For sequence 9, 44 + next stays unread: only the 16-byte header is read before the sequence
  // check. An error record for sequence 5 is consumed whole and takes the read's offset and length
  // into its message. An error record for sequence 3 reports opcode 1. Oversized announcements are
  // refused before their bytes are read, leaving 64.
  const Case cases[] = {
      {"a sequence in flight nowhere", join({read_reply(9, {}, {}), next}),
       "record: opcode 7 sequence 9 answers no read in flight", 44 + next.size()},
      {"an error record for the read at index 1", join({error_record(5, 28, "I/O error"), next}),
       "read 512 bytes at offset 1048576: the host reported error 28: I/O error", next.size()},
      {"an error record too short", join({error_record(5, 28, "x", 15), next}),
       "record: the error record holds 15 bytes instead of 16", 1 + next.size()},
      {"an error record for another sequence", error_record(3, 28, "x"),
       "record: opcode 1 sequence 3 answers no read in flight", 16 + 1},
      {"a reply of another opcode", join({record(4, 5, Bytes(60, 0))}),
       "record: opcode 7 sequence 5 was answered with opcode 4 sequence 5", 60},
      {"a payload of 43 bytes", record(7, 5, short_payload), "record: the read reply holds 43 bytes instead of 44"},
      {"a payload of 1048577 bytes", join({header(7, 1048577, 5), Bytes(64, 0)}),
       "record: the reply to opcode 7 announces 1048577 bytes, more than 1048576", 64},
      {"status 2", join({record(7, 5, status_two), Bytes(512, 0)}),
       "read 512 bytes at offset 1048576: the host returned status 2", 512},
      {"chunk data of 1048577 bytes",
       join({record(7, 5, read_reply_payload({0, 0, 1048576, 512, 0, 512}, 1048577)), Bytes(64, 0)}),
       "record: the reply to opcode 7 announces 1048577 bytes, more than 1048576", 64},
      {"a bad magic", header(7, 44, 5, 0xa100da7b), "record: record header magic 0xa100da7b is not 0xa100da7a"},
      {"the end inside the chunk data",
       join({record(7, 5, read_reply_payload({0, 0, 1048576, 512, 0, 512}, 512)), Bytes(511, 0)}),
       "the host closed the connection during the record"},
      {"nothing at all", {}, "the host closed the connection during the record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, peer] = scripted_client(c.host, false, 7);
    auto chunk = receive_read_reply(client, kInFlight);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().message(), c.error);
    EXPECT_EQ(peer->unread(), c.left_unread);
  }
}

// A mismatch keeps both headers as structured fields, not only in the message. A not-in-flight
// error keeps the reply header.
TEST(ReceiveReadReply, ErrorsCarryTheHeadersAndTheReadsFields) {
  {
    auto [client, peer] = scripted_client(record(4, 5, Bytes(60, 0)), false, 7);
    auto chunk = receive_read_reply(client, kInFlight);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().kind, NfcError::Kind::RecordMismatch);
    EXPECT_EQ(chunk.error().request, (RecordHeader{7, 44, 5}));
    EXPECT_EQ(chunk.error().reply, (RecordHeader{4, 60, 5}));
  }
  {
    auto [client, peer] = scripted_client(read_reply(9, {}, {}), false, 7);
    auto chunk = receive_read_reply(client, kInFlight);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().kind, NfcError::Kind::NotInFlight);
    EXPECT_EQ(chunk.error().reply, (RecordHeader{7, 44, 9}));
  }
}

// Ignored, but counted with the rest of the record as what the answer took on the wire.
TEST(ReceiveReadReply, PayloadBytesBeyond44AreIgnored) {
  // The payload announces 4 chunk bytes. Growing it to 50 with 0xFF adds 6 bytes past the 44 that
  // are parsed.
  Bytes payload = read_reply_payload({0, 0, 1048576, 512, 0, 4}, 4);
  payload.resize(50, 0xFF);
  auto [client, peer] = scripted_client(record(7, 5, payload, Bytes{1, 2, 3, 4}), false, 7);
  auto chunk = receive_read_reply(client, kInFlight);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
  EXPECT_EQ(chunk->index, 1u);
  EXPECT_EQ(to_bytes(chunk->data), (Bytes{1, 2, 3, 4}));
  // 70 = 16 header + 50 payload + 4 data bytes.
  EXPECT_EQ(chunk->record_bytes, 16u + 50u + 4u);
}

// The announced size must equal 24 header bytes plus the request length, 536 = 24 + 512. The
// offset, the length and the sent count must all match the request. A host error's text loses one
// trailing NUL, if there is one.
TEST(ReceiveReadReply, LegacyDialect) {
  const ReadRequest read{4096, {46, 0, 0}, 512};
  const Bytes data = pattern_of(512);
  struct Case {
    std::string name;
    Bytes host;
    std::string error;  // empty: the chunk
  };
  const Case cases[] = {
      {"the whole range", legacy_read_reply(536, 4096, 512, 512, data), ""},
      {"announced one byte short", legacy_read_reply(535, 4096, 512, 512, data),
       "read 512 bytes at offset 4096 was answered with 512 bytes at offset 4096 (512 sent), 535 bytes announced"},
      {"announced less than sent", legacy_read_reply(10, 4096, 512, 512, data),
       "read 512 bytes at offset 4096 was answered with 512 bytes at offset 4096 (512 sent), 10 bytes announced"},
      {"another offset", legacy_read_reply(536, 4608, 512, 512, data),
       "read 512 bytes at offset 4096 was answered with 512 bytes at offset 4608 (512 sent), 536 bytes announced"},
      {"another length", legacy_read_reply(536, 4096, 1024, 512, data),
       "read 512 bytes at offset 4096 was answered with 1024 bytes at offset 4096 (512 sent), 536 bytes announced"},
      {"sent differs from the length", legacy_read_reply(535, 4096, 512, 511, data),
       "read 512 bytes at offset 4096 was answered with 512 bytes at offset 4096 (511 sent), 535 bytes announced"},
      {"a host error with its NUL", legacy_error(3, text_bytes(std::string_view("no disk\0", 8))),
       "read 512 bytes at offset 4096: the host reported error 3: no disk"},
      {"a host error without its NUL", legacy_error(3, text_bytes("no disk")),
       "read 512 bytes at offset 4096: the host reported error 3: no disk"},
      {"another type", legacy(24), "read 512 bytes at offset 4096: expected a type 46 reply, the host sent type 24"},
      {"the end inside the data header", legacy(46),
       "the host closed the connection during the record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A legacy client takes no sequence seed.
    auto [client, peer] = scripted_client(c.host, true);
    const ReadRequest reads[] = {read};
    auto chunk = receive_read_reply(client, reads);
    if (c.error.empty()) {
      ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
      EXPECT_EQ(chunk->index, 0u);
      EXPECT_EQ(chunk->header, (ChunkHeader{4096, 512, 0, 512, 0}));
      EXPECT_EQ(to_bytes(chunk->data), data);
      EXPECT_EQ(peer->unread(), 0u);
    } else {
      ASSERT_FALSE(chunk.has_value());
      EXPECT_EQ(chunk.error().message(), c.error);
    }
  }
}

// Called on the bare stream. A length of 1048577 is refused once the 24-byte data header is read,
// so the 64 bytes that follow stay unread.
TEST(ReceiveReadReply, LegacyDataBeyondTheLimitIsNotRead) {
  const ReadRequest read{0, {46, 0, 0}, 1048577};
  ScriptedStream peer(join({legacy_read_reply(1048577 + 24, 0, 1048577, 1048577, {}), Bytes(64, 0)}));
  auto chunk = read_legacy_read_reply(peer, read);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().message(), "record: the reply to opcode 46 announces 1048577 bytes, more than 1048576");
  EXPECT_EQ(peer.unread(), 64u);
}

// In the legacy dialect, receive_read_reply aborts unless exactly one read is in flight, here for
// two and for none.
TEST(ReceiveReadReplyDeathTest, ALegacyHostTakesOneReadInFlight) {
  auto [client, peer] = scripted_client({}, true);
  EXPECT_DEATH((void)receive_read_reply(client, std::span(kInFlight).first(2)),
               "a legacy host takes one read in flight, not 2");
  EXPECT_DEATH((void)receive_read_reply(client, {}), "a legacy host takes one read in flight, not 0");
}

// A real socketpair with no TLS session. Records go over the client's socket directly, and closing
// the host end makes the next receive report Closed.
TEST(NfcClientStream, WithoutTlsTheBareSocketCarriesTheRecords) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  NfcClient client;
  client.socket = Socket(fds[0]);
  Socket host(fds[1]);
  client.next_sequence = 4;
  auto request = send_read_request(client, 7, 512, 512, 0);
  ASSERT_TRUE(request.has_value()) << request.error().message();
  Bytes received(60);
  // MSG_WAITALL blocks until all 60 bytes of the request record have arrived.
  ASSERT_EQ(recv(host.fd(), received.data(), received.size(), MSG_WAITALL), 60);
  EXPECT_EQ(received, record(7, 4, read_request_payload(7, 0, 512, 512)));

  const Bytes reply = read_reply(4, {0, 0, 512, 512, 0, 3}, {9, 8, 7});
  ASSERT_EQ(send(host.fd(), reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  const ReadRequest reads[] = {*request};
  auto chunk = receive_read_reply(client, reads);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
  EXPECT_EQ(to_bytes(chunk->data), (Bytes{9, 8, 7}));

  host.close();
  chunk = receive_read_reply(client, reads);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().message(), "the host closed the connection during the record");
}

}  // namespace
}  // namespace quenlox
