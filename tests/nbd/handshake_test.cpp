/*
 * Tests the server side of the NBD fixed-newstyle handshake. handle_option turns one option number
 * and its data into an outcome, a label and the reply bytes. nbd_handshake writes the greeting,
 * reads the client flags, then reads options through a ClientReader and writes each reply to a
 * sink until an option ends the negotiation with Go or Abort, or an error does. Negotiation
 * scripts the client's bytes, records every write and captures stderr, where verbose mode writes
 * one line per option. The expected replies are built here byte by byte with big-endian helpers,
 * apart from the code under test.
 */
#include "nbd/handshake.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "support/capture.hpp"
#include "support/nbd_streams.hpp"

namespace quenlox {
namespace {

using testing::be_bytes;
using testing::be_value;
using testing::Bytes;
using testing::concat;
using testing::RecordingSink;
using testing::ScriptedSource;

// Wider than 32 bits, so a reply that dropped or reordered the upper bytes of the 8-byte size
// field would not match.
constexpr std::uint64_t export_size = 0x123456789A;

// An option frame is the IHAVEOPT magic (8 bytes), the option number (4), the data length (4),
// then the data.
Bytes option(std::uint32_t number, const Bytes& data) {
  return concat({be_bytes(nbd::ihaveopt, 8), be_bytes(number, 4), be_bytes(data.size(), 4), data});
}

// NBD_OPT_GO / NBD_OPT_INFO data: name length, name, request count, requests.
Bytes info_data(const std::string& name, std::vector<std::uint16_t> requests) {
  Bytes out = be_bytes(name.size(), 4);
  out.insert(out.end(), name.begin(), name.end());
  Bytes count = be_bytes(requests.size(), 2);
  out.insert(out.end(), count.begin(), count.end());
  for (auto request : requests) {
    Bytes bytes = be_bytes(request, 2);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Every option reply starts with 20 bytes: the reply magic, the option number it answers, the
// reply type, and the length of the data that follows.
Bytes reply_header(std::uint32_t number, std::uint32_t type, std::uint32_t length) {
  return concat({be_bytes(nbd::option_reply_magic, 8), be_bytes(number, 4), be_bytes(type, 4), be_bytes(length, 4)});
}

// INFO and GO get the same three replies: an export info of 12 bytes (type 0, the 8-byte size,
// flags 3), a block-size info of 14 bytes (type 3, then 512, 1048576 and 33554432), and an ack.
// That is 20 + 12 + 20 + 14 + 20 = 86 bytes.
Bytes info_replies(std::uint32_t number) {
  return concat({reply_header(number, nbd::rep_info, 12), be_bytes(0, 2), be_bytes(export_size, 8), be_bytes(3, 2),
                 reply_header(number, nbd::rep_info, 14), be_bytes(3, 2), be_bytes(512, 4), be_bytes(1048576, 4),
                 be_bytes(33554432, 4), reply_header(number, nbd::rep_ack, 0)});
}

// One row of the option table: the option number and data going in, and the outcome, label and
// exact reply bytes expected out.
struct OptionCase {
  const char* name;
  std::uint32_t number;
  Bytes data;
  OptionOutcome outcome;
  std::string_view label;
  Bytes reply;
};

TEST(HandleOption, AnswersEveryOptionByTheTable) {
  const Bytes unsup_3 = reply_header(3, nbd::rep_err_unsup, 0);
  // The invalid rows probe how INFO/GO data is checked: a name length of 5 with only 4 bytes, a
  // length of 0xFFFFFFFF that must not wrap when added, a request count that is larger or smaller
  // than the bytes present, and 3 trailing bytes where one 2-byte request was announced. The
  // export-name reply is 8 + 2 + 124 = 134 bytes.
  const OptionCase cases[] = {
      {"export name", 1, Bytes{'d', 'i', 's', 'k'}, OptionOutcome::Go, "export",
       concat({be_bytes(export_size, 8), be_bytes(3, 2), Bytes(124, 0)})},
      {"abort", 2, {}, OptionOutcome::Abort, "acknowledged", reply_header(2, nbd::rep_ack, 0)},
      {"info", 6, info_data("", {}), OptionOutcome::Next, "info", info_replies(6)},
      {"go", 7, info_data("", {}), OptionOutcome::Go, "info", info_replies(7)},
      {"go with a name and requests", 7, info_data("any", {0, 3}), OptionOutcome::Go, "info", info_replies(7)},
      {"go with 4 bytes", 7, Bytes(4, 0), OptionOutcome::Next, "invalid", reply_header(7, nbd::rep_err_invalid, 0)},
      {"go with no data", 7, {}, OptionOutcome::Next, "invalid", reply_header(7, nbd::rep_err_invalid, 0)},
      {"name past the data", 7, concat({be_bytes(5, 4), Bytes{'a', 'b', 0, 0}}), OptionOutcome::Next, "invalid",
       reply_header(7, nbd::rep_err_invalid, 0)},
      {"name length near 4 GiB", 6, concat({be_bytes(0xFFFFFFFF, 4), Bytes(2, 0)}), OptionOutcome::Next, "invalid",
       reply_header(6, nbd::rep_err_invalid, 0)},
      {"count above the bytes", 7, concat({be_bytes(0, 4), be_bytes(1, 2)}), OptionOutcome::Next, "invalid",
       reply_header(7, nbd::rep_err_invalid, 0)},
      {"count below the bytes", 6, concat({be_bytes(0, 4), be_bytes(0, 2), be_bytes(0, 2)}), OptionOutcome::Next,
       "invalid", reply_header(6, nbd::rep_err_invalid, 0)},
      {"odd trailing byte", 7, concat({be_bytes(0, 4), be_bytes(1, 2), Bytes(3, 0)}), OptionOutcome::Next, "invalid",
       reply_header(7, nbd::rep_err_invalid, 0)},
      {"option 0", 0, {}, OptionOutcome::Next, "unsupported", reply_header(0, nbd::rep_err_unsup, 0)},
      {"list", 3, Bytes{1, 2, 3}, OptionOutcome::Next, "unsupported", unsup_3},
      {"peek export", 4, {}, OptionOutcome::Next, "unsupported", reply_header(4, nbd::rep_err_unsup, 0)},
      {"starttls", 5, {}, OptionOutcome::Next, "unsupported", reply_header(5, nbd::rep_err_unsup, 0)},
      {"option 8", 8, {}, OptionOutcome::Next, "unsupported", reply_header(8, nbd::rep_err_unsup, 0)},
      {"option 2^32-1", 0xFFFFFFFF, {}, OptionOutcome::Next, "unsupported",
       reply_header(0xFFFFFFFF, nbd::rep_err_unsup, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is false, so the export-name reply keeps its 124 zero bytes.
    OptionAnswer answer = handle_option(c.number, c.data, export_size, false);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.label, c.label);
    EXPECT_EQ(answer.reply, c.reply);
  }
  // 86 is three 20-byte headers plus the 12- and 14-byte info data.
  EXPECT_EQ(info_replies(7).size(), 86u);
}

TEST(HandleOption, ExportNameReplyLeavesOutTheZeroesOnRequest) {
  // With the last argument true, the export-name reply stops after the 8-byte size and the 2-byte
  // flags, 10 bytes in all, against 134 without it.
  EXPECT_EQ(handle_option(1, {}, export_size, true).reply, concat({be_bytes(export_size, 8), be_bytes(3, 2)}));
  EXPECT_EQ(export_name_reply(export_size, false).size(), 134u);
}

// Runs the negotiation over scripted client bytes; `pieces` arrive one read at a time.
struct Negotiation {
  // Each piece is what one read from the scripted source returns. The optional failure is handed
  // to the source as a read error, which the failure cases use to end the input with an error
  // instead of an end.
  explicit Negotiation(std::vector<Bytes> pieces, std::optional<IoError> failure = std::nullopt)
      : reader(std::make_unique<ScriptedSource>(std::move(pieces), std::move(failure))) {}

  std::expected<HandshakeOutcome, NbdError> run(bool verbose = false) {
    // Captures file descriptor 2 for the length of the handshake, so the transcript holds exactly
    // the lines that the verbose Transcript wrote.
    testing::CaptureFd capture(2);
    auto outcome = nbd_handshake(reader, sink, export_size, Transcript{verbose});
    transcript = capture.take();
    return outcome;
  }

  ClientReader reader;
  RecordingSink sink;
  std::string transcript;
};

// The greeting the server writes first: "NBDMAGIC", the IHAVEOPT magic, and handshake flags 3 as 2
// bytes.
const Bytes greeting = concat({Bytes{'N', 'B', 'D', 'M', 'A', 'G', 'I', 'C'}, be_bytes(nbd::ihaveopt, 8), be_bytes(3, 2)});

TEST(NbdHandshake, ExportNameEndsTheNegotiation) {
  // Bit 0 of the client flags is required. Bit 1 picks the short 10-byte export-name reply over
  // the 134-byte one. 0xFFFFFFFF shows that unknown higher bits are not refused.
  for (std::uint32_t flags : {1u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(flags);
    Negotiation n({concat({be_bytes(flags, 4), option(1, Bytes{'x'})})});
    auto outcome = n.run(true);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, HandshakeOutcome::Go);
    ASSERT_EQ(n.sink.writes.size(), 2u);
    EXPECT_EQ(n.sink.writes[0], greeting);
    EXPECT_EQ(n.sink.writes[1].size(), (flags & 2) ? 10u : 134u);
    EXPECT_EQ(n.transcript, fmt::format("nbd option 1: export\nnbd export: {} bytes\n", export_size));
  }
}

TEST(NbdHandshake, InfoThenGoAnswersTwiceThenServes) {
  // The flags arrive in a read of their own, and each option in a further read, so every frame
  // needs a fresh refill. INFO answers and goes on, while GO gives the same answer and ends the
  // negotiation.
  Negotiation n({be_bytes(1, 4), option(6, info_data("a", {})), option(7, info_data("", {3}))});
  auto outcome = n.run(true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, HandshakeOutcome::Go);
  ASSERT_EQ(n.sink.writes.size(), 3u);
  EXPECT_EQ(n.sink.writes[1], info_replies(6));
  EXPECT_EQ(n.sink.writes[2], info_replies(7));
  EXPECT_EQ(n.transcript,
            fmt::format("nbd option 6: info\nnbd option 7: info\nnbd export: {} bytes\n", export_size));
}

// Unsupported options (3, 5) and an invalid GO each get an error reply and the loop goes on. The
// greeting plus four replies makes five writes.
TEST(NbdHandshake, UnsupportedAndInvalidOptionsDoNotEndIt) {
  Negotiation n({concat({be_bytes(1, 4), option(3, {}), option(5, {}), option(7, Bytes(4, 0)),
                         option(7, info_data("", {}))})});
  auto outcome = n.run(true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, HandshakeOutcome::Go);
  ASSERT_EQ(n.sink.writes.size(), 5u);
  EXPECT_EQ(n.sink.writes[1], reply_header(3, nbd::rep_err_unsup, 0));
  EXPECT_EQ(n.sink.writes[3], reply_header(7, nbd::rep_err_invalid, 0));
  EXPECT_NE(n.transcript.find("nbd option 5: unsupported\nnbd option 7: invalid\nnbd option 7: info\n"),
            std::string::npos);
}

TEST(NbdHandshake, AbortIsAcknowledged) {
  Negotiation n({concat({be_bytes(1, 4), option(2, {})})});
  auto outcome = n.run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, HandshakeOutcome::Abort);
  EXPECT_EQ(n.sink.writes.back(), reply_header(2, nbd::rep_ack, 0));
  // Without verbose, nothing is written to stderr.
  EXPECT_EQ(n.transcript, "");
}

// 4096 bytes is the largest option data accepted. Option 9 is unsupported, but its 4096 bytes are
// still consumed, so the option 1 after it is parsed as a frame.
TEST(NbdHandshake, OptionOf4096BytesIsReadAnd4097IsRefusedUnread) {
  Negotiation ok({concat({be_bytes(1, 4), option(9, Bytes(4096, 7)), option(1, {})})});
  ASSERT_TRUE(ok.run().has_value());
  EXPECT_EQ(ok.sink.writes[1], reply_header(9, nbd::rep_err_unsup, 0));

  const Bytes data = Bytes(4097, 0xAB);
  // The 4097 data bytes come as a separate piece, so the reader has not buffered them when the
  // length field alone gets the option refused.
  Negotiation n({concat({be_bytes(1, 4), be_bytes(nbd::ihaveopt, 8), be_bytes(7, 4), be_bytes(4097, 4)}), data});
  auto outcome = n.run();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, NbdError::Kind::OptionTooLong);
  EXPECT_EQ(outcome.error().message(), "nbd: option 7 carries 4097 bytes, more than 4096");
  EXPECT_EQ(n.sink.writes.size(), 1u);  // the greeting only
  // The data was not read: it is still the next thing the client reader gives.
  EXPECT_TRUE(n.reader.buffered().empty());
  Bytes next(4);
  ASSERT_TRUE(n.reader.read_exact(next).has_value());
  EXPECT_EQ(next, Bytes(4, 0xAB));
}

// The flag cases lack bit 0. Magic is printed in 16 hex digits. Two bytes of a 4-byte flags field,
// or 5 of 10 data bytes, end as ClientLeft. A read error keeps its system text as an Io error, and
// EAGAIN stays Io rather than being treated as a time-out.
TEST(NbdHandshake, FailuresEndItWithTheirError) {
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    std::optional<IoError> failure;
    NbdError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"flags 0", {be_bytes(0, 4)}, {}, NbdError::Kind::NoFixedNewstyle,
       "nbd: the client flags 0x0 lack NBD_FLAG_C_FIXED_NEWSTYLE"},
      {"flags 0xfe", {be_bytes(0xFE, 4)}, {}, NbdError::Kind::NoFixedNewstyle,
       "nbd: the client flags 0xfe lack NBD_FLAG_C_FIXED_NEWSTYLE"},
      {"bad first magic", {concat({be_bytes(1, 4), be_bytes(0x1122334455667788, 8), Bytes(8, 0)})}, {},
       NbdError::Kind::BadOptionMagic, "nbd: option magic 0x1122334455667788 is not IHAVEOPT"},
      {"bad second magic", {concat({be_bytes(1, 4), option(3, {}), be_bytes(0xAB, 8), Bytes(8, 0)})}, {},
       NbdError::Kind::BadOptionMagic, "nbd: option magic 0x00000000000000ab is not IHAVEOPT"},
      {"end before flags", {Bytes{0, 0}}, {}, NbdError::Kind::ClientLeft, "the nbd client left without disconnecting"},
      {"end inside the data",
       {concat({be_bytes(1, 4), be_bytes(nbd::ihaveopt, 8), be_bytes(7, 4), be_bytes(10, 4), Bytes(5, 0)})},
       {},
       NbdError::Kind::ClientLeft,
       "the nbd client left without disconnecting"},
      {"read error", {Bytes{0, 0}}, IoError::from_errno(ECONNRESET), NbdError::Kind::Io,
       "nbd: Connection reset by peer (os error 104)"},
      {"read time-out keeps its own text", {}, IoError::from_errno(EAGAIN), NbdError::Kind::Io,
       "nbd: Resource temporarily unavailable (os error 11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n(c.pieces, c.failure);
    auto outcome = n.run();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_EQ(outcome.error().message(), c.text);
    // Every failure comes after the greeting only, except the bad second magic, where option 3 has
    // already been answered.
    EXPECT_EQ(n.sink.writes.size(), c.name == std::string("bad second magic") ? 2u : 1u);
  }
}

// The sink fails write number fail_at: 0 is the greeting and 1 is the reply to option 3. EPIPE is
// reported as ClientLeft and EIO as Io, wherever the failure falls.
TEST(NbdHandshake, FailedWritesEndIt) {
  const struct {
    IoError failure;
    NbdError::Kind kind;
  } cases[] = {{IoError::from_errno(EPIPE), NbdError::Kind::ClientLeft},
               {IoError::from_errno(EIO), NbdError::Kind::Io}};
  for (const auto& c : cases) {
    for (std::size_t fail_at : {0u, 1u}) {
      ClientReader reader(std::make_unique<ScriptedSource>(std::vector<Bytes>{concat({be_bytes(1, 4), option(3, {})})}));
      RecordingSink sink(fail_at, c.failure);
      auto outcome = nbd_handshake(reader, sink, export_size, Transcript{});
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, c.kind);
    }
  }
  EXPECT_EQ(NbdError::io(IoError::from_errno(EIO)).message(), "nbd: Input/output error (os error 5)");
}

// A client that asks to abort and closes before the ack arrives has ended things as it asked, so
// EPIPE on the ack still gives Abort, while EIO remains an error.
TEST(NbdHandshake, AbortStandsWhenTheClientLeavesBeforeTheAcknowledgement) {
  const struct {
    IoError failure;
    std::optional<NbdError::Kind> kind;  // none: the negotiation ends as an abort
  } cases[] = {{IoError::from_errno(EPIPE), std::nullopt}, {IoError::from_errno(EIO), NbdError::Kind::Io}};
  for (const auto& c : cases) {
    ClientReader reader(std::make_unique<ScriptedSource>(std::vector<Bytes>{concat({be_bytes(1, 4), option(2, {})})}));
    RecordingSink sink(1, c.failure);  // the greeting goes out, the acknowledgement does not
    auto outcome = nbd_handshake(reader, sink, export_size, Transcript{});
    if (c.kind) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, *c.kind);
    } else {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(*outcome, HandshakeOutcome::Abort);
    }
  }
}

// The request sent in the same write as GO is read ahead by the handshake's refill. It must stay
// in the reader's buffer, byte for byte, for the request reader to take over.
TEST(NbdHandshake, BytesReadAheadStayInTheReader) {
  const Bytes request = testing::nbd_request(0, 0, 1, 0, 512);
  Negotiation n({concat({be_bytes(1, 4), option(7, info_data("", {})), request})});
  ASSERT_TRUE(n.run().has_value());
  EXPECT_EQ(Bytes(n.reader.buffered().begin(), n.reader.buffered().end()), request);
}

}  // namespace
}  // namespace quenlox
