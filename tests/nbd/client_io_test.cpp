/*
 * Tests the buffered ClientReader and the client read and write helpers. Scripted sources check
 * that read_exact refills a fixed-capacity buffer and returns exactly the bytes asked for, that
 * skip drops a count across refills, and that running out of input is UnexpectedEof. A real pipe
 * and a socket pair check that a peer that has gone turns into NbdError ClientLeft.
 */
#include "nbd/client_io.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "support/nbd_streams.hpp"
#include "transport/socket.hpp"

namespace quenlox {
namespace {

using testing::Bytes;
using testing::ScriptedSource;

// Byte i is i * 7 cut to 8 bits, so the pattern repeats only every 256 bytes and a misplaced or
// repeated span shows up in the comparison.
Bytes counting(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  return out;
}

TEST(ClientReader, ReadsAcrossRefillsAndStraightIntoLargeBuffers) {
  const Bytes all = counting(5000);
  ClientReader reader(std::make_unique<ScriptedSource>(std::vector<Bytes>{all}));
  Bytes small(10), large(2000), rest(2990);
  ASSERT_TRUE(reader.read_exact(small).has_value());
  EXPECT_EQ(reader.buffered().size(), ClientReader::capacity - 10);  // one refill of the whole buffer
  // The 2000- and 2990-byte reads take all that is left of the 5000 bytes, partly from the buffer
  // and partly past it.
  ASSERT_TRUE(reader.read_exact(large).has_value());
  ASSERT_TRUE(reader.read_exact(rest).has_value());
  EXPECT_EQ(testing::concat({small, large, rest}), all);
  Bytes more(1);
  // All 5000 bytes are consumed, so one more byte finds the source at its end.
  auto end = reader.read_exact(more);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(ClientReader, SkipDropsExactlyTheCount) {
  const Bytes all = counting(3000);
  // The bytes arrive as 100 and then 2900, so skipping 2500 has to cross a piece boundary and more
  // than one refill.
  ClientReader reader(std::make_unique<ScriptedSource>(std::vector<Bytes>{Bytes(all.begin(), all.begin() + 100),
                                                                          Bytes(all.begin() + 100, all.end())}));
  ASSERT_TRUE(reader.skip(2500).has_value());
  Bytes next(500);
  ASSERT_TRUE(reader.read_exact(next).has_value());
  EXPECT_EQ(next, Bytes(all.begin() + 2500, all.end()));
  // A skip at the end reports the same UnexpectedEof as a read does.
  EXPECT_EQ(reader.skip(1).error().kind, IoErrorKind::UnexpectedEof);
}

TEST(ClientIo, WritingToAClientThatLeftIsClientLeft) {
  int fds[2];
  // The peer end is closed before anything is written, so the write fails and write_to_client must
  // report it as ClientLeft rather than as a plain I/O error.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket ours(fds[0]);
  ::close(fds[1]);
  FdStream out(ours.fd());
  const Bytes reply(16, 0);
  auto written = write_to_client(out, reply);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, NbdError::Kind::ClientLeft);
  EXPECT_EQ(written.error().message(), "the nbd client left without disconnecting");
}

TEST(ClientIo, ReadsAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Socket write_end(fds[1]);
  ClientReader reader(std::make_unique<FdStream>(fds[0]));
  FdStream in(write_end.fd());
  const Bytes bytes = counting(100);
  ASSERT_TRUE(in.write_all(bytes).has_value());
  // Closing the write end lets the reader see end of file right after the 100 bytes.
  write_end.close();
  Bytes got(100);
  ASSERT_TRUE(read_from_client(reader, got).has_value());
  EXPECT_EQ(got, bytes);
  Bytes more(1);
  // At the end of the pipe, read_from_client turns the reader's UnexpectedEof into ClientLeft.
  EXPECT_EQ(read_from_client(reader, more).error().kind, NbdError::Kind::ClientLeft);
  ::close(fds[0]);
}

}  // namespace
}  // namespace quenlox
