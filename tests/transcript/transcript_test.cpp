#include "transcript/transcript.hpp"

#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/capture.hpp"

namespace quenlox {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

TEST(TranscriptText, ProgressDividesAndPrintsTwoDigits) {
  struct Case {
    std::uint64_t served, wire, data;
    std::string_view line;
  };
  const Case cases[] = {
      {3 * GiB + 5, 25, 100, "progress: served 3 GiB, compression ratio 0.25, depth 16"},
      {GiB - 1, 10, 0, "progress: served 0 GiB, compression ratio 10.00, depth 16"},
      {GiB, 7, 700, "progress: served 1 GiB, compression ratio 0.01, depth 16"},
      {GiB, 1, 300, "progress: served 1 GiB, compression ratio 0.00, depth 16"},
      {GiB, 3, 2, "progress: served 1 GiB, compression ratio 1.50, depth 16"},
      {GiB, 5, 5, "progress: served 1 GiB, compression ratio 1.00, depth 16"},
      // wire x 100 saturates instead of wrapping
      {GiB, UINT64_MAX, UINT64_MAX, "progress: served 1 GiB, compression ratio 0.01, depth 16"},
      {GiB, UINT64_MAX / 10, 1, "progress: served 1 GiB, compression ratio 184467440737095516.15, depth 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(transcript_text::progress(c.served, c.wire, c.data, 16), c.line);
}

TEST(TranscriptText, SummaryRoundsHalfToEven) {
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanos;
    std::string_view elapsed;
  };
  const Case cases[] = {
      {1, 250'000'000, "1.2"}, {59, 960'000'000, "60.0"}, {0, 0, "0.0"}, {1, 750'000'000, "1.8"}, {2, 50'000'000, "2.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transcript_text::summary(10, 20, 3, c.seconds, c.nanos),
              "summary: bytes served 10, wire bytes 20, host reads 3, elapsed " + std::string(c.elapsed) + " s");
  }
}

TEST(TranscriptText, TimedCallUsesWholeMilliseconds) {
  EXPECT_EQ(transcript_text::timed_call("Login", 200, 2, 999'999), "Login: 200 in 2000 ms");
  EXPECT_EQ(transcript_text::timed_call("Login", 500, 0, 1'500'000), "Login: 500 in 1 ms");
  EXPECT_EQ(transcript_text::timed_call("Logout", 200, UINT64_MAX, 999'999'999),
            "Logout: 200 in 18446744073709551615999 ms");
}

TEST(TranscriptText, GreetingAndNegotiated) {
  EXPECT_EQ(transcript_text::greeting({"A", "B"}), "greeting: A, B");
  EXPECT_EQ(transcript_text::greeting({}), "greeting: ");
  EXPECT_EQ(transcript_text::negotiated("first session", ProtocolVersion::Tls13, CipherSuite{0x1302}),
            "first session tls TLSv1_3 TLS13_AES_256_GCM_SHA384");
  EXPECT_EQ(transcript_text::negotiated("443", ProtocolVersion::Tls12, CipherSuite{0xcca8}),
            "443 tls TLSv1_2 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256");
}

// Lines and features the host sent reach the terminal with their control characters escaped.
TEST(Transcript, HostTextHasItsControlCharactersEscaped) {
  EXPECT_EQ(transcript_text::greeting({"VMX\x1b]0;title\x07", "NFCSSL\r\bsupported"}),
            R"(greeting: VMX\u{1b}]0;title\u{7}, NFCSSL\r\u{8}supported)");
  testing::CaptureFd capture(STDERR_FILENO);
  Transcript{true}.received("220 \x1b[2J\rlogin ok\b\xc2\x9b");
  Transcript{true}.sent("SESSION <ticket>");
  EXPECT_EQ(capture.take(), "< 220 \\u{1b}[2J\\rlogin ok\\u{8}\\u{9b}\n> SESSION <ticket>\n");
}

void write_every_line(const Transcript& t) {
  t.line("plain");
  t.handshake_sent(43);
  t.handshake_received(33);
  t.negotiated("second session", ProtocolVersion::Tls12, CipherSuite{0xc02f});
  t.timed_call("RetrieveServiceContent", 200, 0, 3'000'000);
  t.sent("SESSION <ticket>");
  t.received("OK");
  t.nbd_export(1048576);
  t.opened(1048576, 512);
  t.summary(1, 2, 3, 0, 0);
  t.greeting({"VMX", "NFCSSL supported"});
  t.progress(GiB, 1, 1, 4);
}

TEST(Transcript, WritesEachLineToStandardErrorOnlyWhenEnabled) {
  testing::CaptureFd disabled(STDERR_FILENO);
  write_every_line(Transcript{false});
  EXPECT_EQ(disabled.take(), "");

  testing::CaptureFd enabled(STDERR_FILENO);
  write_every_line(Transcript{true});
  EXPECT_EQ(enabled.take(),
            "plain\n"
            "> handshake type 43\n"
            "< handshake type 33\n"
            "second session tls TLSv1_2 TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
            "RetrieveServiceContent: 200 in 3 ms\n"
            "> SESSION <ticket>\n"
            "< OK\n"
            "nbd export: 1048576 bytes\n"
            "open: 1048576 bytes, sector size 512\n"
            "summary: bytes served 1, wire bytes 2, host reads 3, elapsed 0.0 s\n"
            "greeting: VMX, NFCSSL supported\n"
            "progress: served 1 GiB, compression ratio 1.00, depth 4\n");
}

// Ends the calling process on any call that sends on a socket or only asks what a descriptor is.
void forbid_probing_calls() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendto, 7, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmsg, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fstat, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getsockopt, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getsockname, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    ::_exit(3);
  }
}

// The pieces read from the other end of standard error: one per write on a packet socket, the whole text on a pipe.
std::vector<std::string> drain(int fd) {
  std::vector<std::string> pieces;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    pieces.emplace_back(buffer, static_cast<std::size_t>(got));
  }
  return pieces;
}

// A child process writes a warning-like line, a transcript line and a message of several lines; standard error is
// a packet socket (each write arrives apart) or a pipe, and in the pipe's case any probing call ends the child.
TEST(WriteStderrLine, EachLineIsOneWriteAndNothingProbesTheDescriptor) {
  struct Case {
    const char* name;
    bool packets;
    bool forbid;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"packet socket", true, false, {"quenlox: warning\n", "< 220 ok\n", "quenlox: a\n\nb\n\n"}},
      {"pipe, probing forbidden", false, true, {"quenlox: warning\n< 220 ok\nquenlox: a\n\nb\n\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(c.packets ? ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) : ::pipe(ends), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(ends[1], STDERR_FILENO);
      ::close(ends[0]);
      ::close(ends[1]);
      if (c.forbid) forbid_probing_calls();
      write_stderr_line("quenlox: warning");
      Transcript{true}.received("220 ok");
      write_stderr_line("quenlox: a\n\nb\n");
      ::_exit(0);
    }
    ::close(ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(drain(ends[0]), c.pieces);
    ::close(ends[0]);
  }
}

TEST(Transcript, ClosedStandardErrorIsNotAnError) {
  int saved = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  Transcript{true}.line("lost");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  SUCCEED();
}

}  // namespace
}  // namespace quenlox
