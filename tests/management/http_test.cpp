/*
 * Unit tests for the SOAP request builder, the HTTP response reader, header lookup and the error
 * text of HTTP failures. The request tests compare exact bytes of the head and body. The response
 * tests feed each scripted reply through a ScriptedStream that hands the bytes out in pieces of a
 * chosen size and then ends cleanly or with a given I/O error. Each reply case also gives either
 * the status and body the reader should return or the exact error message it should fail with. The
 * helpers build replies whose head, trailer and chunk framing sit exactly at or one byte past the
 * reader's limits.
 */
#include "management/http.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "scripted_stream.hpp"

namespace quenlox {
namespace {

using test::ScriptedStream;
using test::unexpected_eof;

// Turns the request or body bytes into a string so that gtest can compare them and print them
// whole on failure.
std::string as_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Port 443 is left out of the Host line, and Content-Length counts the 8 bytes of "<a>x</a>".
TEST(BuildSoapRequest, HeadLinesInOrderWithoutCookie) {
  auto request = build_soap_request("10.0.0.5", 443, std::nullopt, "<a>x</a>");
  EXPECT_EQ(as_text(request),
            "POST /sdk HTTP/1.1\r\n"
            "Host: 10.0.0.5\r\n"
            "Content-Type: text/xml; charset=utf-8\r\n"
            "SOAPAction: \"urn:vim25\"\r\n"
            "Connection: close\r\n"
            "Content-Length: 8\r\n"
            "\r\n"
            "<a>x</a>");
}

// Content-Length counts bytes, not characters: the two-byte UTF-8 body gives 2. The Cookie line
// goes after Content-Length, and a port other than 443 is added to Host after a colon.
TEST(BuildSoapRequest, CookieLineFollowsContentLength) {
  auto request = build_soap_request("esx.example", 8443, "vmware_soap_session=\"52 a\"", "\xC3\xA9");
  EXPECT_EQ(as_text(request),
            "POST /sdk HTTP/1.1\r\n"
            "Host: esx.example:8443\r\n"
            "Content-Type: text/xml; charset=utf-8\r\n"
            "SOAPAction: \"urn:vim25\"\r\n"
            "Connection: close\r\n"
            "Content-Length: 2\r\n"
            "Cookie: vmware_soap_session=\"52 a\"\r\n"
            "\r\n"
            "\xC3\xA9");
}

// Only port 443 is dropped from Host, so 80 is kept. A host containing a colon is wrapped in
// brackets, and letter case is kept as given.
TEST(BuildSoapRequest, HostValue) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* line;
  };
  for (const Case& c : {Case{"10.0.0.5", 443, "Host: 10.0.0.5\r\n"}, Case{"10.0.0.5", 8443, "Host: 10.0.0.5:8443\r\n"},
                        Case{"fe80::1", 443, "Host: [fe80::1]\r\n"}, Case{"fe80::1", 8443, "Host: [fe80::1]:8443\r\n"},
                        Case{"ESX.Example", 80, "Host: ESX.Example:80\r\n"}}) {
    std::string request = as_text(build_soap_request(c.host, c.port, std::nullopt, ""));
    // Prefixing CR LF makes the match start at the beginning of a line, so a Host value cannot be
    // matched inside another header.
    EXPECT_NE(request.find(std::string("\r\n") + c.line), std::string::npos) << c.host << " " << c.port;
  }
}

// With an empty body the request ends right after the blank line that closes the head, and nothing
// follows it.
TEST(BuildSoapRequest, EmptyBodyEndsWithTheEmptyLine) {
  std::string request = as_text(build_soap_request("h", 443, std::nullopt, ""));
  EXPECT_TRUE(request.ends_with("Content-Length: 0\r\n\r\n")) << request;
}

// How the scripted input ends after its last byte.
enum class Ending { Clean, Eof, Reset, TimedOut };

// Gives the result the stream reports once its scripted bytes run out. nullopt is a plain end of
// input, while the other endings are errors the reader must either surface or accept.
std::optional<IoError> ending_error(Ending ending) {
  switch (ending) {
    case Ending::Clean: return std::nullopt;
    case Ending::Eof: return unexpected_eof();
    case Ending::Reset: return IoError::from_errno(ECONNRESET);
    case Ending::TimedOut: return IoError::from_errno(EAGAIN);
  }
  // Reached only for a value outside the four enumerators, which then counts as a clean end.
  return std::nullopt;
}

struct ReplyCase {
  std::string name;
  std::string input;
  Ending ending = Ending::Clean;
  std::string error;  // the HttpError text; empty when the reply is read
  // Defaults to 200 so that most success cases need not state it; fails() overrides it with 0,
  // which is never checked.
  std::uint16_t status = 200;
  std::string body;
};

// Yields `count` distinct lines "X-0: v", "X-1: v", and so on, used to probe the header-count
// limit of 64 at 64 and 65 lines.
std::string headers(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
  return text;
}

// A header line of exactly `size` bytes, its CR LF included.
std::string header_line_of(std::size_t size) { return "X: " + std::string(size - 5, 'v') + "\r\n"; }

// Writes each size in lowercase hex without a prefix. For example, {1048000, 576} gives "ffdc0"
// and "240", whose data adds up to exactly the 1048576-byte body limit.
std::string chunked(std::initializer_list<std::size_t> sizes) {
  std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t size : sizes) {
    // 32 bytes hold any 64-bit size in hex (at most 16 digits) plus CR LF and the terminating NUL.
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", size);
    text += hex + std::string(size, 'c') + "\r\n";
  }
  return text + "0\r\n\r\n";
}

// A chunked reply of one byte, its last chunk, `lines` trailer lines and the empty line.
std::string with_trailer(std::size_t lines) {
  // The final bare "\r\n" ends the trailer; `lines` header lines come before it, so the trailer
  // count limit can be probed like the head's.
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\n" + headers(lines) + "\r\n";
}

// A chunked reply of 1-byte chunks whose chunk-size lines (long with extensions) and chunk ends, the last chunk's
// line included, take exactly `framing` bytes; its body is one 'x' per chunk.
std::string framed(std::size_t framing) {
  // The data byte 'x' of each chunk is not counted as framing; only the size line and the chunk's
  // CR LF are. The closing empty line is not counted either.
  std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Reserves the 3 bytes of the last chunk's "0\r\n" up front; the loop must then use up `left`
  // exactly.
  std::size_t left = framing - 3;  // "0\r\n"
  while (left > 0) {
    // Each size line is capped at kHttpLineLimit so that no single line trips the line-length
    // check. For framing 20: left is 17, line is 15 ("1;" plus 11 'e' plus CR LF), and left drops
    // by 17 to 0, leaving one chunk.
    std::size_t line = std::min(left - 2, kHttpLineLimit);  // the chunk end takes 2
    text += "1;" + std::string(line - 4, 'e') + "\r\nx\r\n";
    left -= line + 2;
  }
  return text + "0\r\n\r\n";
}

// Status line shared by most reply cases; the tests append headers and body to it.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
// One byte more than this anywhere in a body must give kTooLarge.
const std::string kMib(1048576, 'b');
// The expected message texts must match what the reader and the I/O errors render, character for
// character.
const std::string kClosed = "the host closed the connection before the response was complete";
const std::string kTooLarge = "the response body exceeds 1048576 bytes";
const std::string kEofText = "peer closed connection without sending TLS close_notify";
const std::string kResetText = "Connection reset by peer (os error 104)";

// Builds a case that must succeed. An empty error string is what marks it as a success case in the
// test loop.
ReplyCase ok(std::string name, std::string input, Ending ending, std::uint16_t status, std::string body) {
  return ReplyCase{std::move(name), std::move(input), ending, "", status, std::move(body)};
}

// Builds a case that must fail. Its status and body are placeholders that the test loop never
// reads.
ReplyCase fails(std::string name, std::string input, Ending ending, std::string error) {
  return ReplyCase{std::move(name), std::move(input), ending, std::move(error), 0, ""};
}

// Cases are grouped by how the body is framed: status line, headers, Content-Length, chunked, and
// read to end of input.
std::vector<ReplyCase> reply_cases() {
  // Content-Length 2^64 overflows and is malformed, while 2^64-1 parses and is refused as too
  // large. A short Content-Length body reports kClosed even after a TCP end, yet a cut chunk size
  // line keeps kEofText. An EOF ending is accepted only when the body runs to end of input. Only
  // an exact "chunked" value, in any case, selects chunked framing. The first Content-Length wins.
  // With 1048577 bytes before a reset, the size limit is reported rather than the reset.
  return {
      // Status line.
      ok("version 1.0", "HTTP/1.0 200 OK\r\n\r\n", Ending::Clean, 200, ""),
      fails("version 2", "HTTP/2 200 OK\r\n\r\n", Ending::Clean, "malformed response: status line"),
      fails("lower-case protocol", "http/1.1 200 OK\r\n\r\n", Ending::Clean, "malformed response: status line"),
      ok("plus sign", "HTTP/1.1 +200 OK\r\n\r\n", Ending::Clean, 200, ""),
      ok("no reason", "HTTP/1.1 200\r\n\r\n", Ending::Clean, 200, ""),
      ok("any status", "HTTP/1.9 65535 odd reason\r\n\r\n", Ending::Clean, 65535, ""),
      ok("status 0", "HTTP/1.1 0 x\r\n\r\n", Ending::Clean, 0, ""),
      fails("two spaces", "HTTP/1.1  200 OK\r\n\r\n", Ending::Clean, "malformed response: status line"),
      fails("status too large", "HTTP/1.1 70000 OK\r\n\r\n", Ending::Clean, "malformed response: status line"),
      fails("no space", "HTTP/1.1\r\n\r\n", Ending::Clean, "malformed response: status line"),
      fails("lone plus", "HTTP/1.1 + OK\r\n\r\n", Ending::Clean, "malformed response: status line"),
      fails("minus", "HTTP/1.1 -1 OK\r\n\r\n", Ending::Clean, "malformed response: status line"),
      ok("CR CR LF", "HTTP/1.1 201 Created\r\r\n\r\n", Ending::Clean, 201, ""),
      fails("nothing at all", "", Ending::Clean, kClosed),
      fails("nothing then TCP end", "", Ending::Eof, kEofText),
      fails("nothing then time-out", "", Ending::TimedOut, "timed out"),
      fails("end inside the status line", "HTTP/1.1 200 OK", Ending::Clean, kClosed),
      fails("TCP end inside the status line", "HTTP/1.1 200 OK", Ending::Eof, kEofText),
      // Headers.
      ok("trimmed pair", kOk + "X:  a b  \r\nContent-Length: 0\r\n\r\n", Ending::Clean, 200, ""),
      fails("no colon", kOk + "X a\r\n\r\n", Ending::Clean, "malformed response: header"),
      ok("64 headers", kOk + headers(64) + "\r\n", Ending::Clean, 200, ""),
      fails("65 headers", kOk + headers(65) + "\r\n", Ending::Clean, "malformed response: too many headers"),
      ok("line of 8192", kOk + header_line_of(8192) + "Content-Length: 1\r\n\r\nz", Ending::Clean, 200, "z"),
      fails("line of 8193", kOk + header_line_of(8193) + "\r\n", Ending::Clean, "malformed response: line too long"),
      fails("head ends early", kOk + "X: 1\r\n", Ending::Clean, kClosed),
      fails("head cut by a reset", kOk + "X: 1\r\n", Ending::Reset, kResetText),
      // Content-Length.
      ok("length", kOk + "Content-Length: 5\r\n\r\nhelloEXTRA", Ending::Clean, 200, "hello"),
      ok("length with plus", kOk + "Content-Length: +12\r\n\r\n123456789012", Ending::Clean, 200, "123456789012"),
      ok("length with leading zeros", kOk + "content-length: 003\r\n\r\nabc", Ending::Clean, 200, "abc"),
      fails("length 1 2", kOk + "Content-Length: 1 2\r\n\r\n", Ending::Clean, "malformed response: content length"),
      fails("length -1", kOk + "Content-Length: -1\r\n\r\n", Ending::Clean, "malformed response: content length"),
      fails("length empty", kOk + "Content-Length:\r\n\r\n", Ending::Clean, "malformed response: content length"),
      fails("length 2^64", kOk + "Content-Length: 18446744073709551616\r\n\r\n", Ending::Clean,
       "malformed response: content length"),
      fails("length 2^64-1", kOk + "Content-Length: 18446744073709551615\r\n\r\n", Ending::Clean, kTooLarge),
      ok("length 1048576", kOk + "Content-Length: 1048576\r\n\r\n" + kMib, Ending::Clean, 200, kMib),
      // Refused before anything is read: the input ends right after the head, which would otherwise be Closed.
      fails("length 1048577", kOk + "Content-Length: 1048577\r\n\r\n", Ending::Clean, kTooLarge),
      fails("length short, clean end", kOk + "Content-Length: 10\r\n\r\nhello", Ending::Clean, kClosed),
      fails("length short, TCP end", kOk + "Content-Length: 10\r\n\r\nhello", Ending::Eof, kClosed),
      fails("length short, reset", kOk + "Content-Length: 10\r\n\r\nhello", Ending::Reset, kResetText),
      ok("first length counts", kOk + "Content-Length: 2\r\nContent-Length: 4\r\n\r\nabcd", Ending::Clean, 200, "ab"),
      // Chunked.
      ok("chunked", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", Ending::Clean, 200,
       "hello!"),
      ok("CHUNKED", kOk + "transfer-encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n", Ending::Clean, 200, "hi"),
      ok("gzip, chunked is not chunked", kOk + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n2\r\nhi",
       Ending::Clean, 200, "2\r\n"),
      ok("chunked beats length", kOk + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Ending::Clean, 200, "abc"),
      ok("size 1A", kOk + "Transfer-Encoding: chunked\r\n\r\n1A\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n",
       Ending::Clean, 200, std::string(26, 'z')),
      ok("size with extension", kOk + "Transfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + std::string(26, 'z') +
       "\r\n0\r\n\r\n", Ending::Clean, 200, std::string(26, 'z')),
      ok("size with spaces", kOk + "Transfer-Encoding: chunked\r\n\r\n 1a \r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n",
       Ending::Clean, 200, std::string(26, 'z')),
      fails("size 0x1A", kOk + "Transfer-Encoding: chunked\r\n\r\n0x1A\r\n", Ending::Clean, "malformed response: chunk size"),
      fails("size empty", kOk + "Transfer-Encoding: chunked\r\n\r\n\r\n", Ending::Clean, "malformed response: chunk size"),
      fails("size -1", kOk + "Transfer-Encoding: chunked\r\n\r\n-1\r\n", Ending::Clean, "malformed response: chunk size"),
      fails("size beyond 64 bits", kOk + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", Ending::Clean,
       "malformed response: chunk size"),
      fails("size 2^64-1 after data", kOk + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\nffffffffffffffff\r\n",
       Ending::Clean, kTooLarge),
      ok("chunks of 1048576", chunked({1048000, 576}), Ending::Clean, 200, std::string(1048576, 'c')),
      fails("chunks of 1048577", chunked({1048000, 577}), Ending::Clean, kTooLarge),
      fails("chunk end not empty", kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nhix\r\n0\r\n\r\n", Ending::Clean,
       "malformed response: chunk end"),
      ok("trailers dropped", kOk + "Transfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\nX-T: 1\r\nno colon\r\n\r\nafter",
       Ending::Clean, 200, "q"),
      fails("chunk data cut, TCP end", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", Ending::Eof, kClosed),
      fails("chunk size line cut, TCP end", kOk + "Transfer-Encoding: chunked\r\n\r\n5", Ending::Eof, kEofText),
      // The trailer is bounded as the head is; the chunks' own lines together as a body is.
      ok("64 trailer lines", with_trailer(64), Ending::Clean, 200, "q"),
      fails("65 trailer lines", with_trailer(65), Ending::Clean, "malformed response: too many headers"),
      ok("chunk lines of 1048576", framed(1048576), Ending::Clean, 200, std::string(128, 'x')),
      fails("chunk lines of 1048577", framed(1048577), Ending::Clean, kTooLarge),
      fails("trailer cut", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n", Ending::Clean, kClosed),
      // To the end of input.
      ok("to end", kOk + "\r\nbody", Ending::Clean, 200, "body"),
      ok("to end, TCP end", kOk + "\r\nbody", Ending::Eof, 200, "body"),
      fails("to end, reset", kOk + "\r\nbody", Ending::Reset, kResetText),
      fails("to end, time-out", kOk + "\r\nbody", Ending::TimedOut, "timed out"),
      ok("to end 1048576", kOk + "\r\n" + kMib, Ending::Clean, 200, kMib),
      fails("to end 1048577", kOk + "\r\n" + kMib + "b", Ending::Clean, kTooLarge),
      fails("to end 1048577 then reset", kOk + "\r\n" + kMib + "b", Ending::Reset, kTooLarge),
  };
}

// The test parameter is the largest number of bytes the stream hands out per read.
class ReadHttpResponse : public ::testing::TestWithParam<std::size_t> {};

// SIZE_MAX stands for handing the input out in a single piece and is named "Whole"; other sizes
// are named "By" plus the number.
std::string read_size_name(const ::testing::TestParamInfo<std::size_t>& param) {
  return param.param == SIZE_MAX ? std::string("Whole") : "By" + std::to_string(param.param);
}

// Every case runs with the input handed out whole, and in pieces that cut it at every kind of boundary.
TEST_P(ReadHttpResponse, Cases) {
  for (const ReplyCase& c : reply_cases()) {
    // A fresh stream per case, so a case cannot see bytes or errors left over from the one before.
    ScriptedStream stream(c.input, ending_error(c.ending), GetParam());
    auto response = read_http_response(stream);
    if (c.error.empty()) {
      // ASSERT stops the whole parameterized run at the first failing case; the case name and
      // error text say which one it was.
      ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().message();
      EXPECT_EQ(response->status, c.status) << c.name;
      EXPECT_EQ(as_text(response->body), c.body) << c.name;
    } else {
      ASSERT_FALSE(response.has_value()) << c.name;
      EXPECT_EQ(response.error().message(), c.error) << c.name;
    }
  }
}

// Sizes of 1 and 7 split every line and CR LF pair, including each CR from its LF. The larger
// sizes cut long lines and bodies at other offsets.
INSTANTIATE_TEST_SUITE_P(ReadSizes, ReadHttpResponse, ::testing::Values(SIZE_MAX, 8192, 4099, 7, 1),
                         read_size_name);

// Names and values are trimmed on both sides, the multibyte whitespace around "v" included, while
// duplicate headers and their original spelling stay in order.
TEST(ReadHttpResponseHeaders, KeptInOrderTrimmedWithDuplicates) {
  ScriptedStream stream(kOk +
                        "X:  a b  \r\n"
                        "set-cookie: one\r\n"
                        " Set-Cookie :two\r\n"
                        "Y:\xC2\xA0v\xE3\x80\x80\r\n"
                        "Empty:\r\n"
                        "Content-Length: 0\r\n\r\n");
  auto response = read_http_response(stream);
  ASSERT_TRUE(response.has_value());
  std::vector<std::pair<std::string, std::string>> expected = {
      {"X", "a b"}, {"set-cookie", "one"}, {"Set-Cookie", "two"}, {"Y", "v"}, {"Empty", ""}, {"Content-Length", "0"}};
  EXPECT_EQ(response->headers, expected);
  // find_header ignores letter case and returns the first match, so "one" and not "two".
  EXPECT_EQ(find_header(*response, "SET-COOKIE"), "one");
  EXPECT_EQ(find_header(*response, "x"), "a b");
  // Names must match in full: neither a longer name nor a prefix finds a header.
  EXPECT_EQ(find_header(*response, "Set-Cookie2"), std::nullopt);
  EXPECT_EQ(find_header(*response, "Content-Lengt"), std::nullopt);
}

// A head read whole is handed out even when the body then fails; a head cut short is not.
TEST(ReadHttpResponseHeaders, HandedOutOnceWholeWhateverTheBody) {
  // head_whole tells whether the head's empty line arrived before the failure.
  struct Case {
    std::string input;
    bool head_whole;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 10\r\n\r\nshort", true},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 10\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScriptedStream stream(c.input);
    // Filled in by the reader through the out-parameter only once the whole head has been read;
    // otherwise it keeps its default status 0 and no headers.
    HttpResponse head;
    ASSERT_FALSE(read_http_response(stream, &head).has_value());
    if (c.head_whole) {
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(find_header(head, "Set-Cookie"), "s=1");
      // The failed body is not copied into the handed-out head.
      EXPECT_TRUE(head.body.empty());
    } else {
      EXPECT_EQ(head.status, 0);
      EXPECT_TRUE(head.headers.empty());
    }
  }
}

TEST(ReadHttpResponseHeaders, InvalidUtf8BecomesReplacementCharacter) {
  // The string is split so that "b" is not taken as part of the \xFF escape.
  ScriptedStream stream(kOk + "X: a\xFF" + "b\r\n\r\n");
  auto response = read_http_response(stream);
  ASSERT_TRUE(response.has_value());
  // The invalid byte 0xFF becomes U+FFFD, whose UTF-8 bytes are EF BF BD; the bytes around it are
  // kept.
  EXPECT_EQ(find_header(*response, "X"), "a\xEF\xBF\xBD" "b");
}

// Only ASCII letters are folded: multibyte letters must match byte for byte, and '_' and '-' stay
// distinct.
TEST(FindHeader, ComparesOnlyAsciiLettersWithoutCase) {
  HttpResponse response;
  response.headers = {{"\xC3\xA9t\xC3\xA9", "1"}, {"A_B", "2"}};
  EXPECT_EQ(find_header(response, "\xC3\x89T\xC3\x89"), std::nullopt);  // É is not folded to é
  EXPECT_EQ(find_header(response, "\xC3\xA9T\xC3\xA9"), "1");
  EXPECT_EQ(find_header(response, "a_b"), "2");
  EXPECT_EQ(find_header(response, "a-b"), std::nullopt);
}

// A timeout, whether from EAGAIN or the TimedOut kind, is shown as "timed out". Other I/O errors
// keep their own message, as the reset text shows.
TEST(HttpErrorMessage, IoUsesTheTimedOutText) {
  EXPECT_EQ(HttpError::from_io(IoError::from_errno(EAGAIN)).message(), "timed out");
  EXPECT_EQ(HttpError::from_io(IoError::of_kind(IoErrorKind::TimedOut)).message(), "timed out");
  EXPECT_EQ(HttpError::from_io(IoError::from_errno(ECONNRESET)).message(), kResetText);
}

}  // namespace
}  // namespace quenlox
