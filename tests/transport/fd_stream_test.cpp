// A borrowed descriptor with a cut: every wait for it ends when the cut is set, on sockets and pipes alike, and the
// descriptor itself is left as the parent gave it.

#include "transport/socket.hpp"

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenlox {
namespace {

using std::chrono::milliseconds;

// Two connected descriptors: a socket pair, or a pipe's read and write ends.
struct Channel {
  int read_end = -1;
  int write_end = -1;

  explicit Channel(bool socket) {
    int fds[2];
    if (socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Channel() {
    ::close(read_end);
    ::close(write_end);
  }
};

// Runs `wait` while another thread sets the cut after a moment; the wait's failure text, and how long it took.
std::pair<std::string, std::chrono::steady_clock::duration> cut_during(
    const CutEvent& event, const std::function<std::expected<void, IoError>()>& wait) {
  const auto started = std::chrono::steady_clock::now();
  std::thread cutter([&] {
    std::this_thread::sleep_for(milliseconds(200));
    event.set();
  });
  auto result = wait();
  const auto took = std::chrono::steady_clock::now() - started;
  cutter.join();
  return {result ? "no failure" : result.error().text(), took};
}

TEST(FdStreamCut, EndsAReadAndAWriteThatWaitOnSocketsAndPipes) {
  for (bool socket : {true, false}) {
    for (bool reading : {true, false}) {
      SCOPED_TRACE(std::string(socket ? "socket " : "pipe ") + (reading ? "read" : "write"));
      Channel channel(socket);
      CutEvent event;
      FdStream stream(reading ? channel.read_end : channel.write_end, event.cut());
      auto [text, took] = cut_during(event, [&]() -> std::expected<void, IoError> {
        if (reading) {
          std::uint8_t byte;
          auto got = stream.read_some({&byte, 1});
          if (!got) return std::unexpected(got.error());
          return {};
        }
        // Far more than the channel holds: nobody reads it.
        return stream.write_all(std::vector<std::uint8_t>(16 << 20));
      });
      EXPECT_EQ(text, "Operation canceled (os error 125)");
      EXPECT_LT(took, milliseconds(5000));
      // The parent's description stays blocking.
      EXPECT_EQ(::fcntl(reading ? channel.read_end : channel.write_end, F_GETFL) & O_NONBLOCK, 0);
    }
  }
}

// Once the cut is set nothing more is read, even what is there to read.
TEST(FdStreamCut, ReadsNothingOnceCut) {
  Channel channel(false);
  ASSERT_EQ(::write(channel.write_end, "x", 1), 1);
  CutEvent event;
  event.set();
  FdStream stream(channel.read_end, event.cut());
  std::uint8_t byte;
  auto got = stream.read_some({&byte, 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Operation canceled (os error 125)");
}

// A large write through a cut-watched socket or pipe arrives whole and in order while the reader takes it slowly.
TEST(FdStreamCut, LargeWritesArriveWhole) {
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Channel channel(socket);
    CutEvent event;
    std::vector<std::uint8_t> sent(8 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
      std::vector<std::uint8_t> buffer(3001);
      for (;;) {
        ssize_t got = ::read(channel.read_end, buffer.data(), buffer.size());
        if (got <= 0) return;
        received.insert(received.end(), buffer.begin(), buffer.begin() + got);
      }
    });
    {
      FdStream stream(channel.write_end, event.cut());
      EXPECT_TRUE(stream.write_all(sent).has_value());
    }
    ::shutdown(channel.write_end, SHUT_WR);
    ::close(channel.write_end);
    channel.write_end = -1;
    reader.join();
    EXPECT_TRUE(received == sent) << received.size() << " bytes received";
  }
}

}  // namespace
}  // namespace quenlox
