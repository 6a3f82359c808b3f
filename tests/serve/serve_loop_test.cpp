/*
 * Tests serve_requests and answer_request against a ScriptedHost and a RecordingSink. Loop queues
 * one batch of client requests on a RequestChannel, and scripted host steps can push later
 * batches, fail reads or return altered chunks. The sink's writes are then decoded as simple NBD
 * replies and compared with slices of the disk pattern. The cases cover reply order, the depth
 * bound on host reads in flight, chunks copied straight into replies, and which pending READs get
 * EIO, no reply or only a draining receive when the host, the sink or the client fails.
 */
#include "serve/serve_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "scripted_host.hpp"
#include "support/nbd_streams.hpp"

namespace quenlox {
namespace {

using testing::Bytes;
using testing::RecordingSink;
using testing::ScriptedHost;

// One MiB, the size a READ is split by: a READ of n bytes becomes ceil(n / mib) host reads, so 2
// MiB gives 2 and 32 MiB gives 32.
constexpr std::uint64_t mib = 1048576;

// A READ with no flags. The fields are flags, type, handle, offset and length, in the order the
// AnswerRequest cases also use.
RequestEntry read(std::uint64_t handle, std::uint64_t offset, std::uint32_t length) {
  return NbdRequest{0, nbd::cmd_read, handle, offset, length};
}
// A disconnect with handle 99. A batch ending in it makes the loop drain every pending READ and
// then return success.
const RequestEntry disc = NbdRequest{0, nbd::cmd_disc, 99, 0, 0};

// One simple reply as decoded from one sink write: its error code, its handle and whatever follows
// the 16-byte header.
struct Reply {
  std::uint32_t error;
  std::uint64_t handle;
  Bytes data;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// Prints only the data size, so a failed comparison of multi-megabyte replies stays readable.
std::ostream& operator<<(std::ostream& out, const Reply& reply) {
  return out << "{error " << reply.error << ", handle " << reply.handle << ", " << reply.data.size() << " bytes}";
}

// A scripted client (one batch waiting in the channel, the sending end kept unless dropped) and a scripted host
// serving a disk, around one run of serve_requests.
struct Loop {
  // The state gets file handle 42 for every host read, the disk size, four zeros and Skipz, which
  // reaches the host as code 3 (see RepliesLeaveInCompletionOrder).
  Loop(std::size_t depth, std::size_t disk_size)
      : host(testing::disk_pattern(disk_size)), state{{}, host, depth, 42, disk_size, 0, 0, 0, 0, Transcript{}, Compression::Skipz} {
    // Both halves sit in optionals because make() yields them together after construction.
    // Resetting the sender closes the channel, and the loop takes that as the client leaving.
    auto [s, r] = RequestChannel::make();
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
  }

  // The batch is already queued when the loop starts, so its first receive from the channel finds
  // it.
  std::expected<void, ServeError> run(RequestBatch batch) {
    EXPECT_TRUE(sender->send(std::move(batch)));
    return serve_requests(state, *receiver, sink);
  }

  // A host step that first hands the client's next batch to the channel, then answers as the host would.
  void then_client_sends(RequestBatch batch) {
    // The batch is captured by value and sent from inside the host's receive, while reads are
    // still in flight, so the loop must pick up new requests between completions. The answer
    // follows the host's own default rule.
    host.script.push_back([this, batch](std::span<const ReadRequest> in_flight) -> std::expected<Chunk, NfcError> {
      EXPECT_TRUE(sender->send(batch));
      return host.whole(in_flight, host.answer_last ? in_flight.size() - 1 : 0);
    });
  }

  // Queues one receive that returns the error in place of any chunk.
  void host_fails(NfcError error) {
    host.script.push_back([error](std::span<const ReadRequest>) -> std::expected<Chunk, NfcError> {
      return std::unexpected(error);
    });
  }

  // Every write must hold at least the 16-byte header and start with the simple reply magic. Bytes
  // 4 to 7 are the error and 8 to 15 the handle, both big-endian.
  std::vector<Reply> replies() const {
    std::vector<Reply> out;
    for (const auto& write : sink.writes) {
      EXPECT_GE(write.size(), 16u);
      EXPECT_EQ(testing::be_value(std::span(write).first(4)), nbd::simple_reply_magic);
      out.push_back(Reply{static_cast<std::uint32_t>(testing::be_value(std::span(write).subspan(4, 4))),
                          testing::be_value(std::span(write).subspan(8, 8)), Bytes(write.begin() + 16, write.end())});
    }
    return out;
  }

  // The reply a successful READ should get: error 0 and the disk pattern's bytes over that range,
  // the same bytes ScriptedHost serves.
  Reply data_reply(std::uint64_t handle, std::uint64_t offset, std::uint32_t length) const {
    return Reply{0, handle,
                 Bytes(host.disk.begin() + static_cast<std::ptrdiff_t>(offset),
                       host.disk.begin() + static_cast<std::ptrdiff_t>(offset + length))};
  }

  ScriptedHost host;
  // Declared after host because its initializer takes host; with the order swapped, the state
  // would be handed a host not yet built.
  ServeState state;
  RecordingSink sink;
  std::optional<RequestChannel::Sender> sender;
  std::optional<RequestChannel::Receiver> receiver;
};

// What a pending READ gets when the loop gives up on it: the EIO code, its handle and no data.
Reply eio(std::uint64_t handle) { return Reply{nbd::eio, handle, {}}; }

TEST(ServeRequests, RepliesLeaveInCompletionOrder) {
  Loop loop(16, 4 * mib);
  // The first step completes the 8192-byte READ before the 4096-byte one, and the replies must
  // follow that order, not request order.
  loop.host.answer_last = true;
  loop.host.script.push_back(
      [&](std::span<const ReadRequest> in_flight) { return loop.host.whole(in_flight, in_flight.size() - 1); });
  // The second receive also queues the disconnect, so the loop ends once the remaining READ is
  // answered.
  loop.then_client_sends({disc});
  auto result = loop.run({read(1, 0, 4096), read(2, mib, 8192)});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(loop.replies(), (std::vector<Reply>{loop.data_reply(2, mib, 8192), loop.data_reply(1, 0, 4096)}));
  EXPECT_EQ(loop.state.served_bytes, 12288u);
  // Each READ fits inside one MiB block, so each takes a single host read, and with nothing
  // compressed wire_bytes equals the 4096 + 8192 bytes served.
  EXPECT_EQ(loop.state.host_reads, 2u);
  EXPECT_EQ(loop.state.wire_bytes, 12288u);
  // Skipz is asked for as code 3 on every host read, and every read names the handle 42 the state
  // was given.
  EXPECT_EQ(loop.host.codes, (std::vector<std::uint32_t>{3, 3}));
  EXPECT_EQ(loop.host.handles, (std::vector<std::uint64_t>{42, 42}));
}

TEST(ServeRequests, ADisconnectDrainsEveryPendingRead) {
  Loop loop(16, 4 * mib);
  // The 2 MiB READ needs two host reads, the 100-byte one one, and the empty READ at 4 MiB, the
  // disk's end, none.
  auto result = loop.run({read(1, 0, 2 * mib), read(2, 3 * mib + 5, 100), read(3, 4 * mib, 0), disc});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The zero-length READ is answered at once; the others once their reads are in.
  EXPECT_EQ(loop.replies(), (std::vector<Reply>{Reply{0, 3, {}}, loop.data_reply(1, 0, 2 * mib),
                                                loop.data_reply(2, 3 * mib + 5, 100)}));
  // All three host reads go out before the first receive, since depth 16 leaves room for them.
  EXPECT_EQ(loop.host.events, "sssrrr");
  EXPECT_EQ(loop.state.host_reads, 3u);
  EXPECT_EQ(loop.state.served_bytes, 2 * mib + 100);
  EXPECT_TRUE(loop.state.pending.empty());
}

TEST(ServeRequests, UncompressedChunksGoStraightIntoTheirReplies) {
  Loop loop(16, 4 * mib);
  loop.host.place_directly = true;
  auto result = loop.run({read(1, 0, 2 * mib), read(2, 3 * mib + 5, 100), disc});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(loop.replies(), (std::vector<Reply>{loop.data_reply(1, 0, 2 * mib), loop.data_reply(2, 3 * mib + 5, 100)}));
  // The two blocks of the first READ lie inside it; the 512 bytes read for the second stick out of it and are cut.
  EXPECT_EQ(loop.host.placed, 2u);
  // Both counters take the bytes the host returned, not the bytes served, so the 100-byte READ
  // adds 512.
  EXPECT_EQ(loop.state.wire_bytes, 2 * mib + 512);
  EXPECT_EQ(loop.state.data_bytes, 2 * mib + 512);
}

TEST(ServeRequests, AChunkPlacedStraightIntoItsReplyIsStillChecked) {
  Loop loop(16, 4 * mib);
  loop.host.place_directly = true;
  // The same half of the read twice: the second overlaps the first and is refused; the reply is answered with EIO.
  for (int i = 0; i < 2; ++i) {
    loop.host.script.push_back(
        [&](std::span<const ReadRequest> in_flight) { return loop.host.part(in_flight, 0, 0, 2048); });
  }
  auto result = loop.run({read(1, 0, 4096), disc});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "data plane: chunk: 2048 bytes at offset 0 overlap a chunk already received");
  // ScriptedHost counts a placement only when the destination offers a span of the chunk's size,
  // so the overlapping second copy was given none.
  EXPECT_EQ(loop.host.placed, 1u);
  // The overlap fails the whole READ: handle 1 gets EIO, not half of its data.
  EXPECT_EQ(loop.replies(), (std::vector<Reply>{eio(1)}));
}

TEST(ServeRequests, DepthBoundsTheReadsInFlight) {
  {
    Loop loop(1, 4 * mib);
    ASSERT_TRUE(loop.run({read(1, mib, 2 * mib), disc}).has_value());
    // The second host read goes out only once the first is complete.
    EXPECT_EQ(loop.host.events, "srsr");
    EXPECT_EQ(loop.replies(), (std::vector<Reply>{loop.data_reply(1, mib, 2 * mib)}));
  }
  {
    // 32 MiB at depth 16 gives 32 host reads of 1 MiB; 16 go out at once, and each later one only
    // after a receive frees a slot.
    Loop loop(16, 32 * mib);
    ASSERT_TRUE(loop.run({read(1, 0, 32 * mib), disc}).has_value());
    EXPECT_EQ(loop.host.events.substr(0, 18), std::string(16, 's') + "rs");
    EXPECT_EQ(loop.host.sent.size(), 32u);
    EXPECT_EQ(*std::max_element(loop.host.in_flight_seen.begin(), loop.host.in_flight_seen.end()), 16u);
    EXPECT_EQ(loop.replies(), (std::vector<Reply>{loop.data_reply(1, 0, 32 * mib)}));
  }
}

TEST(ServeRequests, ADataPlaneFailureAnswersEveryPendingReadWithEio) {
  struct Case {
    const char* name;
    std::function<void(Loop&)> fault;
    ServeError::Kind kind;
    std::string text;
  };
  // Each fault hits the same three 4096-byte READs. Whatever the fault, all three get EIO in
  // request order and nothing stays pending.
  const Case cases[] = {
      {"the host fails a read",
       [](Loop& loop) { loop.host_fails(NfcError::read_status(0, 4096, 2)); }, ServeError::Kind::DataPlane,
       "data plane: read 4096 bytes at offset 0: the host returned status 2"},
      {"a read request cannot be sent", [](Loop& loop) { loop.host.fail_send_at = 2; },
       ServeError::Kind::DataPlane, "data plane: record: Connection reset by peer (os error 104)"},
      {"a chunk does not fit its read",
       [](Loop& loop) {
         loop.host.script.push_back([&loop](std::span<const ReadRequest> in_flight) {
           Chunk chunk = loop.host.whole(in_flight, 1);
           // 1048576 + 512 = 1049088, the base offset the error message reports.
           chunk.header.base_offset += 512;
           return chunk;
         });
       },
       ServeError::Kind::BadChunk, "data plane: chunk: base offset 1049088 answers a read at offset 1048576"},
      {"a chunk matches no read in flight",
       [](Loop& loop) {
         loop.host.script.push_back([&loop](std::span<const ReadRequest> in_flight) {
           Chunk chunk = loop.host.whole(in_flight, 0);
           // Index 3 is one past the last of the three reads in flight.
           chunk.index = 3;
           return chunk;
         });
       },
       ServeError::Kind::ChunkIndex, "data plane: a chunk was matched to read 3 of 3 in flight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop(16, 4 * mib);
    c.fault(loop);
    // No disconnect follows, so only the fault ends the loop.
    auto result = loop.run({read(1, 0, 4096), read(2, mib, 4096), read(3, 2 * mib, 4096)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message(), c.text);
    EXPECT_EQ(loop.replies(), (std::vector<Reply>{eio(1), eio(2), eio(3)}));
    EXPECT_TRUE(loop.state.pending.empty());
  }
}

TEST(ServeRequests, EioRepliesStopAtTheFirstFailedWrite) {
  Loop loop(16, 4 * mib);
  // The sink takes one write and fails the next with EPIPE. Only the first EIO reply is written,
  // yet pending is still cleared.
  loop.sink = RecordingSink(1, IoError::from_errno(EPIPE));
  loop.host_fails(NfcError::read_status(0, 4096, 2));
  auto result = loop.run({read(1, 0, 4096), read(2, mib, 4096), read(3, 2 * mib, 4096)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ServeError::Kind::DataPlane);
  EXPECT_EQ(loop.replies(), (std::vector<Reply>{eio(1)}));
  EXPECT_TRUE(loop.state.pending.empty());
}

TEST(ServeRequests, RequestsNotYetTakenGetNoReply) {
  // At depth 1 only the first READ is taken from the batch before the failure. The two behind it
  // never became pending, so they get no EIO.
  Loop loop(1, 4 * mib);
  loop.host_fails(NfcError::read_status(0, 4096, 2));
  auto result = loop.run({read(1, 0, 4096), read(2, mib, 4096), read(3, 2 * mib, 4096)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(loop.replies(), (std::vector<Reply>{eio(1)}));
}

TEST(ServeRequests, AFailedReplyWriteDuringTheDrainStopsWritingButReceivesEveryRead) {
  Loop loop(16, 4 * mib);
  // The very first reply write fails with EPIPE, which surfaces as the client leaving. The loop
  // still receives the other two host reads (in flight 3, 2, 1), and nothing counts as served.
  loop.sink = RecordingSink(0, IoError::from_errno(EPIPE));
  auto result = loop.run({read(1, 0, 4096), read(2, mib, 4096), read(3, 2 * mib, 4096), disc});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ServeError::Kind::Nbd);
  EXPECT_EQ(result.error().nbd.kind, NbdError::Kind::ClientLeft);
  EXPECT_TRUE(loop.sink.writes.empty());
  EXPECT_EQ(loop.host.in_flight_seen, (std::vector<std::size_t>{3, 2, 1}));
  EXPECT_EQ(loop.state.served_bytes, 0u);
}

TEST(ServeRequests, ADataPlaneFailureAfterAFailedWriteBecomesTheErrorWithoutEio) {
  Loop loop(16, 4 * mib);
  loop.sink = RecordingSink(0, IoError::from_errno(EPIPE));
  // Read 1 is answered but its reply write fails; read 2 then fails with status 7. That host error
  // becomes the result, and no EIO is tried on the broken sink.
  loop.host.script.push_back([&](std::span<const ReadRequest> in_flight) { return loop.host.whole(in_flight, 0); });
  loop.host_fails(NfcError::read_status(mib, 4096, 7));
  auto result = loop.run({read(1, 0, 4096), read(2, mib, 4096), disc});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "data plane: read 4096 bytes at offset 1048576: the host returned status 7");
  EXPECT_TRUE(loop.sink.writes.empty());
}

TEST(ServeRequests, ADataPlaneFailureWhileDrainingAnswersTheRestWithEio) {
  Loop loop(16, 4 * mib);
  // Read 1 succeeds and is replied to. Read 2 then fails during the drain the disconnect started,
  // so 2 and 3 get EIO after read 1's data.
  loop.host.script.push_back([&](std::span<const ReadRequest> in_flight) { return loop.host.whole(in_flight, 0); });
  loop.host_fails(NfcError::read_status(mib, 4096, 7));
  auto result = loop.run({read(1, 0, 4096), read(2, mib, 4096), read(3, 2 * mib, 4096), disc});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ServeError::Kind::DataPlane);
  EXPECT_EQ(loop.replies(), (std::vector<Reply>{loop.data_reply(1, 0, 4096), eio(2), eio(3)}));
}

TEST(ServeRequests, AfterAnNbdErrorPendingReadsAreReceivedButNotAnswered) {
  Loop loop(16, 4 * mib);
  // The third entry is a decode error, not a request. The two READs before it are still received
  // from the host, but no reply is written.
  auto result = loop.run({read(1, 0, 4096), read(2, mib, 4096), NbdError::bad_request_magic(0x1234)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "nbd: request magic 0x00001234 is not NBD_REQUEST_MAGIC");
  EXPECT_TRUE(loop.sink.writes.empty());
  EXPECT_EQ(loop.host.in_flight_seen, (std::vector<std::size_t>{2, 1}));
  EXPECT_TRUE(loop.state.pending.empty());
}

TEST(ServeRequests, AClosedChannelIsTheClientLeaving) {
  {
    Loop loop(16, 4 * mib);
    // The READ is queued and the sender dropped before the loop runs. After issuing the read the
    // loop finds the channel closed, receives the read and writes nothing.
    EXPECT_TRUE(loop.sender->send({read(1, 0, 4096)}));
    loop.sender.reset();
    auto result = serve_requests(loop.state, *loop.receiver, loop.sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "the nbd client left without disconnecting");
    EXPECT_TRUE(loop.sink.writes.empty());
    EXPECT_EQ(loop.host.in_flight_seen, std::vector<std::size_t>{1});
  }
  {
    // Nothing pending: the loop was waiting for a batch.
    Loop loop(16, 4 * mib);
    loop.sender.reset();
    auto result = serve_requests(loop.state, *loop.receiver, loop.sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().nbd.kind, NbdError::Kind::ClientLeft);
  }
}

TEST(ServeRequests, ADrainFailureReplacesTheNbdError) {
  Loop loop(16, 4 * mib);
  // The only READ fails at the host after the batch reports the client gone. The data-plane error
  // takes the place of the NBD one, and no EIO is written to a client that left.
  loop.host_fails(NfcError::read_status(0, 4096, 2));
  auto result = loop.run({read(1, 0, 4096), NbdError::client_left()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ServeError::Kind::DataPlane);
  EXPECT_TRUE(loop.sink.writes.empty());
}

TEST(ServeRequests, AFailedErrorReplyEndsTheLoop) {
  Loop loop(16, 4 * mib);
  loop.sink = RecordingSink(0, IoError::from_errno(EIO));
  // The FLUSH gets an EINVAL reply at once. That write fails with EIO, which ends the loop before
  // the disconnect is read and carries the OS text.
  auto result = loop.run({NbdRequest{0, nbd::cmd_flush, 1, 0, 0}, disc});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "nbd: Input/output error (os error 5)");
}

TEST(AnswerRequest, RefusesWhatTheReadOnlyExportDoesNotServe) {
  constexpr std::uint64_t size = 64 * mib;
  constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    NbdRequest request;
    std::optional<std::uint32_t> error;  // the error reply, or none for a READ made pending
  };
  // The order of outcomes shows a flag is refused before the type is checked. Any write, trim or
  // write-zeroes then gets EPERM whatever its range. Only READs are range-checked, with overflow
  // caught, and a READ may be at most 32 MiB.
  const Case cases[] = {
      {"read with a flag", {1, 0, 0, 0, 512}, nbd::einval},
      {"read of 32 MiB", {0, 0, 0, 0, 33554432}, std::nullopt},
      {"read of 32 MiB + 1", {0, 0, 0, 0, 33554433}, nbd::einval},
      {"read up to the end", {0, 0, 0, size - 512, 512}, std::nullopt},
      {"read one byte past the end", {0, 0, 0, size - 512, 513}, nbd::einval},
      {"read whose end overflows", {0, 0, 0, max64 - 10, 512}, nbd::einval},
      {"empty read past the end", {0, 0, 0, size + 1, 0}, nbd::einval},
      {"write", {0, 1, 0, 0, 512}, nbd::eperm},
      {"trim", {0, 4, 0, 0, 512}, nbd::eperm},
      {"write zeroes", {0, 6, 0, 0, 512}, nbd::eperm},
      {"write whose end overflows", {0, 1, 0, max64, 2}, nbd::eperm},
      {"trim whose end overflows", {0, 4, 0, max64, 2}, nbd::eperm},
      {"write with a flag", {1, 1, 0, 0, 512}, nbd::einval},
      {"flush", {0, 3, 0, 0, 0}, nbd::einval},
      {"cache", {0, 5, 0, 0, 512}, nbd::einval},
      {"type 7", {0, 7, 0, 0, 512}, nbd::einval},
      {"type 0xffff whose end overflows", {0, 0xFFFF, 0, max64, 2}, nbd::einval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host({});
    ServeState state{{}, host, 16, 0, size, 0, 0, 0, 0, Transcript{}, Compression::None};
    RecordingSink sink;
    NbdRequest request = c.request;
    // A handle with eight distinct bytes, so the reply must echo it as 01 to 08 in big-endian
    // order.
    request.handle = 0x0102030405060708;
    // Refusals and queued READs both return GoOn.
    ASSERT_EQ(answer_request(state, request, sink), AnswerOutcome::GoOn);
    if (c.error) {
      ASSERT_EQ(sink.writes.size(), 1u);
      EXPECT_EQ(sink.writes[0], testing::concat({testing::be_bytes(nbd::simple_reply_magic, 4),
                                                 testing::be_bytes(*c.error, 4), Bytes{1, 2, 3, 4, 5, 6, 7, 8}}));
      EXPECT_TRUE(state.pending.empty());
    } else {
      EXPECT_TRUE(sink.writes.empty());
      ASSERT_EQ(state.pending.size(), 1u);
      const PendingReply& reply = state.pending[0];
      // A pending READ owns a buffer for the whole reply: the 16-byte header, already filled with
      // error 0 and the handle, then room for the data.
      EXPECT_EQ(reply.buffer.size(), 16u + request.length);
      EXPECT_EQ(Bytes(reply.buffer.begin(), reply.buffer.begin() + 16),
                testing::concat({testing::be_bytes(nbd::simple_reply_magic, 4), Bytes(4, 0),
                                 Bytes{1, 2, 3, 4, 5, 6, 7, 8}}));
      // One host read per started MiB: 512 bytes gives 1 and 32 MiB gives 32.
      EXPECT_EQ(reply.reads.size(), (request.length + mib - 1) / mib);
      EXPECT_TRUE(host.sent.empty());  // issued by the next pass, not here
    }
  }
}

TEST(AnswerRequest, DisconnectWhateverItsFieldsAndEmptyReadAtTheEnd) {
  ScriptedHost host({});
  // A 4096-byte disk, so offset 4096 is exactly its end.
  ServeState state{{}, host, 16, 0, 4096, 0, 0, 0, 0, Transcript{}, Compression::None};
  RecordingSink sink;
  // Type 2 is a disconnect whatever its flags, offset or length, and nothing is written for it.
  EXPECT_EQ(answer_request(state, NbdRequest{0xFFFF, 2, 1, std::numeric_limits<std::uint64_t>::max(), 100}, sink),
            AnswerOutcome::Disconnect);
  EXPECT_TRUE(sink.writes.empty());

  // An empty READ at the end is in range. It is answered at once with a bare header, leaves
  // nothing pending and serves no bytes.
  ASSERT_EQ(answer_request(state, NbdRequest{0, 0, 5, 4096, 0}, sink), AnswerOutcome::GoOn);
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], testing::concat({testing::be_bytes(nbd::simple_reply_magic, 4), Bytes(4, 0),
                                             testing::be_bytes(5, 8)}));
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(state.served_bytes, 0u);
}

}  // namespace
}  // namespace quenlox
