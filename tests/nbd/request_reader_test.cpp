/*
 * Tests the request reader thread and the Channel it sends through. start_request_reader takes
 * over a ClientReader, which may already hold bytes read ahead by the handshake, together with a
 * channel sender. It parses NBD requests and sends them in batches shaped by how the bytes
 * arrived. When the client leaves, fails a read or sends bad magic, an NbdError is the last entry,
 * and after a disconnect request nothing more is read or sent. ReaderRun drains the receiver until
 * the channel closes, and learns through a promise how many reads the source served once the
 * thread has released it.
 */
#include "nbd/request_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <sys/socket.h>

#include "nbd/handshake.hpp"
#include "support/nbd_streams.hpp"

namespace quenlox {
namespace {

using testing::be_bytes;
using testing::Bytes;
using testing::concat;
using testing::nbd_request;
using testing::ScriptedSource;

// What a batch holds, in a form that compares: a request's handle and type, or an error's text.
std::vector<std::string> describe(const RequestBatch& batch) {
  // Requests become "type T handle H" and errors become their message text, so whole batches
  // compare as string vectors.
  std::vector<std::string> out;
  for (const auto& entry : batch) {
    if (const auto* request = std::get_if<NbdRequest>(&entry)) {
      out.push_back("type " + std::to_string(request->type) + " handle " + std::to_string(request->handle));
    } else {
      out.push_back(std::get<NbdError>(entry).message());
    }
  }
  return out;
}

// Runs the reader thread over scripted client bytes and collects every batch until the channel closes.
struct ReaderRun {
  // The source's drop callback fulfils the promise with its read count. The constructor blocks in
  // receive until the thread has ended and the channel has closed.
  explicit ReaderRun(std::vector<Bytes> pieces, std::optional<IoError> failure = std::nullopt) {
    auto [sender, receiver] = RequestChannel::make();
    auto source = std::make_unique<ScriptedSource>(std::move(pieces), std::move(failure),
                                                   [this](std::size_t count) { dropped.set_value(count); });
    EXPECT_TRUE(start_request_reader(ClientReader(std::move(source)), std::move(sender)).has_value());
    while (auto batch = receiver.receive()) batches.push_back(std::move(*batch));
  }

  std::vector<RequestBatch> batches;
  std::promise<std::size_t> dropped;  // the reads the source served, once the thread has let go of it
};

const std::string client_left = "the nbd client left without disconnecting";

TEST(RequestReader, ParsesEveryFieldBigEndian) {
  // Each field gets distinct bytes, so any byte swap or misplaced field breaks one of the checks.
  // The flags value has its top bit set, to check that it is read as unsigned 16 bits.
  ReaderRun run({nbd_request(0x8001, 0, 0x0102030405060708, 0x1112131415161718, 0x21222324)});
  ASSERT_EQ(run.batches.size(), 2u);
  const auto& request = std::get<NbdRequest>(run.batches[0].at(0));
  EXPECT_EQ(request.flags, 0x8001);
  EXPECT_EQ(request.type, 0);
  EXPECT_EQ(request.handle, 0x0102030405060708u);
  EXPECT_EQ(request.offset, 0x1112131415161718u);
  EXPECT_EQ(request.length, 0x21222324u);
  // The input ended exactly between requests, and that end comes as its own batch.
  EXPECT_EQ(describe(run.batches[1]), std::vector<std::string>{client_left});
}

TEST(RequestReader, BatchesWhatArrivesTogether) {
  const Bytes disc = nbd_request(0, 2, 2, 0, 0);
  // disc_tail is the disconnect request without its first two bytes. The split case sends those
  // two bytes at the end of the first write, so the request is completed only by the second read.
  const Bytes disc_tail(disc.begin() + 2, disc.end());
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    std::vector<std::vector<std::string>> batches;
  };
  // A batch holds what one read delivered. The data of a write request (type 1) is skipped over,
  // not passed on, and if that data is cut short the write request is not delivered at all.
  // Unknown types pass through, and short bad magic is printed in 8 hex digits.
  const Case cases[] = {
      {"three reads in one write",
       {concat({nbd_request(0, 0, 1, 0, 1), nbd_request(0, 0, 2, 0, 1), nbd_request(0, 0, 3, 0, 1)})},
       {{"type 0 handle 1", "type 0 handle 2", "type 0 handle 3"}, {client_left}}},
      {"one write each",
       {nbd_request(0, 0, 1, 0, 1), nbd_request(0, 0, 2, 0, 1)},
       {{"type 0 handle 1"}, {"type 0 handle 2"}, {client_left}}},
      {"read then disc, more bytes after",
       {concat({nbd_request(0, 0, 1, 0, 1), nbd_request(0, 2, 2, 0, 0), nbd_request(0, 0, 3, 0, 1)})},
       {{"type 0 handle 1", "type 2 handle 2"}}},
      {"end between two requests", {nbd_request(0, 0, 1, 0, 1)}, {{"type 0 handle 1"}, {client_left}}},
      {"end 10 bytes into a request",
       {concat({nbd_request(0, 0, 1, 0, 1), Bytes(10, 0x25)})},
       {{"type 0 handle 1"}, {client_left}}},
      {"end split across writes",
       {nbd_request(0, 0, 1, 0, 1), Bytes(20, 0x25)},
       {{"type 0 handle 1"}, {client_left}}},
      {"a request split across two writes",
       {concat({nbd_request(0, 0, 1, 0, 1), Bytes{0x25, 0x60}}), disc_tail},
       {{"type 0 handle 1"}, {"type 2 handle 2"}}},
      {"bad magic after two requests",
       {concat({nbd_request(0, 0, 1, 0, 1), nbd_request(0, 0, 2, 0, 1), nbd_request(0, 0, 3, 0, 1, 0xDEADBEEF)})},
       {{"type 0 handle 1", "type 0 handle 2", "nbd: request magic 0xdeadbeef is not NBD_REQUEST_MAGIC"}}},
      {"small bad magic in eight digits",
       {nbd_request(0, 0, 1, 0, 1, 0x42)},
       {{"nbd: request magic 0x00000042 is not NBD_REQUEST_MAGIC"}}},
      {"write data dropped",
       {concat({nbd_request(0, 1, 1, 0, 4096), Bytes(4096, 0x25), nbd_request(0, 0, 2, 0, 1)})},
       {{"type 1 handle 1", "type 0 handle 2"}, {client_left}}},
      {"write data cut short", {concat({nbd_request(0, 1, 1, 0, 4096), Bytes(4000, 0)})}, {{client_left}}},
      {"unknown types pass", {nbd_request(0, 9, 1, 0, 0)}, {{"type 9 handle 1"}, {client_left}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderRun run(c.pieces);
    std::vector<std::vector<std::string>> got;
    for (const auto& batch : run.batches) got.push_back(describe(batch));
    EXPECT_EQ(got, c.batches);
  }
}

TEST(RequestReader, NothingIsReadAfterADisc) {
  ReaderRun run({concat({nbd_request(0, 0, 1, 0, 1), nbd_request(0, 2, 2, 0, 0)}), nbd_request(0, 0, 3, 0, 1)});
  ASSERT_EQ(run.batches.size(), 1u);
  // Only the first piece was read: after the disconnect the second piece, with handle 3, is never
  // asked for.
  EXPECT_EQ(run.dropped.get_future().get(), 1u);
}

// 96 requests arrive in one read. With at most 32 per batch, they have to fill exactly three
// batches, in handle order, before the end comes in a fourth.
TEST(RequestReader, AtMost32RequestsPerBatchInOrder) {
  Bytes all;
  for (std::uint64_t handle = 0; handle < 96; ++handle) {
    Bytes request = nbd_request(0, 0, handle, handle * 512, 512);
    all.insert(all.end(), request.begin(), request.end());
  }
  ReaderRun run({all});
  ASSERT_EQ(run.batches.size(), 4u);
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LE(run.batches[i].size(), 32u);
    for (const auto& entry : run.batches[i]) EXPECT_EQ(std::get<NbdRequest>(entry).handle, next++);
  }
  EXPECT_EQ(next, 96u);
  EXPECT_EQ(describe(run.batches[3]), std::vector<std::string>{client_left});
}

TEST(RequestReader, ReadFailureIsTheLastEntry) {
  ReaderRun run({nbd_request(0, 0, 1, 0, 1)}, IoError::from_errno(ECONNRESET));
  ASSERT_EQ(run.batches.size(), 2u);
  const auto& error = std::get<NbdError>(run.batches[1].at(0));
  EXPECT_EQ(error.kind, NbdError::Kind::Io);
  EXPECT_EQ(error.message(), "nbd: Connection reset by peer (os error 104)");
}

// The receiver is dropped while the thread is blocked sending. The thread must see its send fail,
// stop, and release the source, which the promise reports within 10 seconds.
TEST(RequestReader, EndsQuietlyWhenTheReceiverGoes) {
  Bytes all;
  for (std::uint64_t handle = 0; handle < 96; ++handle) {
    Bytes request = nbd_request(0, 0, handle, 0, 1);
    all.insert(all.end(), request.begin(), request.end());
  }
  std::promise<void> dropped;
  auto [sender, receiver] = RequestChannel::make();
  auto source =
      std::make_unique<ScriptedSource>(std::vector<Bytes>{all}, std::nullopt, [&](std::size_t) { dropped.set_value(); });
  ASSERT_TRUE(start_request_reader(ClientReader(std::move(source)), std::move(sender)).has_value());
  {
    auto gone = std::move(receiver);
    ASSERT_TRUE(gone.receive().has_value());
    // Let the thread fill the slot and block on the third batch.
    while (gone.try_receive().status != RequestChannel::TryStatus::Item) std::this_thread::yield();
  }
  // A send that never noticed the receiver had gone would leave the source alive and this wait
  // would time out.
  EXPECT_EQ(dropped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The GO data is 6 zero bytes: an empty name and no information requests.
TEST(RequestReader, TakesOverWhatTheHandshakeReadAhead) {
  const Bytes go = concat({be_bytes(nbd::ihaveopt, 8), be_bytes(nbd::opt_go, 4), be_bytes(6, 4), Bytes(6, 0)});
  // Flags, the option and two requests all in one write: the handshake's refill reads the requests too.
  ClientReader reader(std::make_unique<ScriptedSource>(std::vector<Bytes>{
      concat({be_bytes(1, 4), go, nbd_request(0, 0, 7, 0, 1), nbd_request(0, 2, 8, 0, 0)})}));
  testing::RecordingSink sink;
  ASSERT_EQ(nbd_handshake(reader, sink, 4096, Transcript{}), HandshakeOutcome::Go);

  // The reader is moved into the thread along with the two requests it read ahead. Both come out
  // as one batch, and the disconnect means no client-left batch follows.
  auto [sender, receiver] = RequestChannel::make();
  ASSERT_TRUE(start_request_reader(std::move(reader), std::move(sender)).has_value());
  auto batch = receiver.receive();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(describe(*batch), (std::vector<std::string>{"type 0 handle 7", "type 2 handle 8"}));
  EXPECT_FALSE(receiver.receive().has_value());
}

// Channel::try_receive tells three states apart: nothing yet, an item, and closed with nothing
// left.
TEST(Channel, TellsEmptyFromClosed) {
  auto [sender, receiver] = Channel<int>::make();
  EXPECT_EQ(receiver.try_receive().status, Channel<int>::TryStatus::Empty);
  EXPECT_TRUE(sender.send(5));
  {
    // Moving the sender into a local that goes out of scope at once drops it.
    auto last = std::move(sender);
  }
  // An item sent before the sender went is still delivered.
  auto item = receiver.try_receive();
  EXPECT_EQ(item.status, Channel<int>::TryStatus::Item);
  EXPECT_EQ(item.item, 5);
  EXPECT_EQ(receiver.try_receive().status, Channel<int>::TryStatus::Closed);
  EXPECT_FALSE(receiver.receive().has_value());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = Channel<int>::make();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

// Closing from another thread wakes a receive that waits; later sends fail.
TEST(Channel, CloseFromAnotherThreadWakesTheReceive) {
  // The sleep gives the main thread time to block in receive before close is called.
  auto [sender, receiver] = Channel<int>::make();
  std::thread closer([&receiver] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    receiver.close();
  });
  EXPECT_FALSE(receiver.receive().has_value());
  closer.join();
  EXPECT_EQ(receiver.try_receive().status, Channel<int>::TryStatus::Closed);
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace quenlox
