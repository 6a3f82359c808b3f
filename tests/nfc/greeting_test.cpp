/*
 * Tests parsing of the host's greeting line, reading it from a stream, and choosing between the
 * record and legacy dialects. parse_greeting turns the line's bytes into a list of features, and
 * read_greeting reads one line before parsing it. choose_dialect checks the features against the
 * transport and writes transcript lines when the transcript is enabled.
 */
#include "nfc/greeting.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/nfc_peer.hpp"
#include "support/scripted_stream.hpp"

namespace quenlox {
namespace {

using testing::ScriptedStream;
using testing::nfc_peer::text_bytes;

// Lets each case pass a string literal instead of bytes.
std::expected<Features, GreetingError> parse(std::string_view line) { return parse_greeting(text_bytes(line)); }

TEST(ParseGreeting, FeaturesAreTheTrimmedItemsAfterTheFirstColon) {
  struct Case {
    std::string line;
    Features features;
  };
  // Items are split at commas, cut at their first slash, trimmed of white space and dropped when
  // empty. Duplicates stay, a colon inside an item stays, and invalid UTF-8 becomes U+FFFD. A line
  // without a colon lists nothing, and neither does one whose colon comes right after "220 ".
  const Case cases[] = {
      {"220 VMware Authentication Daemon Version 1.10: SHA256 supported, NFCSSL supported\r\n",
       {"SHA256 supported", "NFCSSL supported"}},
      {"220 d: A/1, B,,C/x/y\r\n", {"A", "B", "C"}},
      {"220 d: , / ,\t\n", {}},
      {"220 no list here\r\n", {}},
      {"220 d: a: b, c\r\n", {"a: b", "c"}},
      {"220 d: A, A\n", {"A", "A"}},
      {"220 d: A, B \t\r\n", {"A", "B"}},
      {"220 d: \xe2\x80\x83" "A\xe2\x80\x83\r\n", {"A"}},  // em spaces are white space too
      {"220 d: A\xff" "B\r\n", {"A\xef\xbf\xbd" "B"}},
      {"220 d: x\n\r\n\r", {"x"}},
      {"220 :A, B\r\n", {}},
  };
  for (const Case& c : cases) {
    auto features = parse(c.line);
    ASSERT_TRUE(features.has_value()) << c.line;
    EXPECT_EQ(*features, c.features) << c.line;
  }
}

TEST(ParseGreeting, ALineThatDoesNotBeginWith220AndABlankIsNotAGreeting) {
  struct Case {
    std::string line;
    std::string text;
  };
  // The line must start with 220 followed by a space; a tab does not count. The message quotes the
  // line without its line ending and with invalid bytes replaced.
  const Case cases[] = {
      {"\r\n", R"(not a greeting line: "")"},
      {"220\r\n", R"(not a greeting line: "220")"},
      {" 220 x: A\r\n", R"(not a greeting line: " 220 x: A")"},
      {"221 x: A\r\n", R"(not a greeting line: "221 x: A")"},
      {"220\tx\r\n", R"(not a greeting line: "220\tx")"},
      {"22\xff \r\n", R"(not a greeting line: "22)" "\xef\xbf\xbd" R"( ")"},
  };
  for (const Case& c : cases) {
    auto features = parse(c.line);
    ASSERT_FALSE(features.has_value()) << c.line;
    EXPECT_EQ(features.error().kind, GreetingError::Kind::NotGreeting);
    EXPECT_EQ(features.error().message(), c.text);
  }
}

TEST(ReadGreeting, ReadsTheLineAndNothingAfterIt) {
  // The three bytes after the line feed must stay for whoever reads next, so the line is not read
  // past its end.
  ScriptedStream socket(text_bytes("220 d: SHA256 supported\r\n\x16\x03\x01"));
  auto features = read_greeting(socket);
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(*features, Features{"SHA256 supported"});
  EXPECT_EQ(socket.unread(), 3u);
}

TEST(ReadGreeting, TheLineFeedMayBeThe1024thByteButNotLater) {
  // A greeting of `size` bytes, line feed included.
  auto greeting = [](std::size_t size) { return fmt::format("220 d: A{}\n", std::string(size - 9, ' ')); };
  ASSERT_EQ(greeting(1024).size(), 1024u);
  ScriptedStream fits(text_bytes(greeting(1024)));
  auto features = read_greeting(fits);
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(*features, Features{"A"});

  ScriptedStream too_long(text_bytes(greeting(1025)));
  auto failed = read_greeting(too_long);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "the greeting line exceeds 1024 bytes");
  // The reader gives up after 1024 bytes without a line feed instead of reading the 1025th.
  EXPECT_EQ(too_long.consumed(), 1024u);
}

TEST(ReadGreeting, FailuresNameTheGreeting) {
  ScriptedStream closed(text_bytes("220 d: A"));
  EXPECT_EQ(read_greeting(closed).error().message(), "the host closed the connection during the greeting");

  ScriptedStream silent;
  // A would-block read is reported as a timeout.
  silent.fail_reads_with(IoError::of_kind(IoErrorKind::WouldBlock));
  EXPECT_EQ(read_greeting(silent).error().message(), "greeting: timed out");

  ScriptedStream other(text_bytes("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(read_greeting(other).error().message(), R"(greeting: not a greeting line: "HTTP/1.1 400 Bad Request")");
}

TEST(ChooseDialect, SHA256SupportedSelectsTheRecordDialect) {
  struct Case {
    Features features;
    Transport transport;
    bool legacy;
  };
  // Only the exact, case-sensitive "SHA256 supported" selects the record dialect. With plain Nfc,
  // "NFCSSL supported" is not required.
  const Case cases[] = {
      {{"SHA256 supported", "NFCSSL supported"}, Transport::Nfcssl, false},
      {{"NFCSSL supported"}, Transport::Nfcssl, true},
      {{"sha256 supported", "NFCSSL supported"}, Transport::Nfcssl, true},
      {{"SHA256 supported"}, Transport::Nfc, false},
      {{}, Transport::Nfc, true},
  };
  for (const Case& c : cases) {
    auto legacy = choose_dialect(c.features, c.transport, Transcript{});
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ(*legacy, c.legacy);
  }
}

TEST(ChooseDialect, NfcsslNeedsTheHostToAnnounceIt) {
  // The features are given directly, so the "/2" that parsing would cut off stays, and the exact
  // match fails.
  auto record = choose_dialect({"SHA256 supported", "NFCSSL supported/2"}, Transport::Nfcssl, Transcript{});
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message(), R"(greeting: the host does not announce "NFCSSL supported"; )"
                                      R"(announced: [SHA256 supported, NFCSSL supported/2])");
  auto nothing = choose_dialect({}, Transport::Nfcssl, Transcript{});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message(), R"(greeting: the host does not announce "NFCSSL supported"; announced: [])");
}

TEST(ChooseDialect, TheTranscriptShowsTheFeaturesAndTheLegacyNotice) {
  // Only a legacy choice adds the notice line, and a disabled transcript writes nothing.
  testing::CaptureFd err(2);
  (void)choose_dialect({"SHA256 supported", "NFCSSL supported"}, Transport::Nfcssl, Transcript{true});
  (void)choose_dialect({"NFCSSL supported"}, Transport::Nfcssl, Transcript{true});
  (void)choose_dialect({"A"}, Transport::Nfcssl, Transcript{false});
  EXPECT_EQ(err.take(),
            "greeting: SHA256 supported, NFCSSL supported\n"
            "greeting: NFCSSL supported\n"
            "legacy dialect: no in-band thumbprint check, one read in flight, no compression\n");
}

}  // namespace
}  // namespace quenlox
