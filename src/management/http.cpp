/*
 * Speaks enough HTTP/1.1 for SOAP calls. build_soap_request forms a POST to /sdk, and
 * read_http_response parses the reply from a Stream. A ReplyReader owns one buffer for the whole
 * reply, and its line reader takes the status line, headers and chunk lines. The body is then read
 * by chunked framing, by Content-Length or up to the end of the connection, each against
 * kHttpBodyLimit. Every step reports failure as an HttpError value.
 */
#include "management/http.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "transport/text.hpp"

namespace quenlox {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Returns -1 for any character that is not a digit of the radix; only radix 10 and 16 are handled,
// and hex letters may be either case.
int digit_value(char c, unsigned radix) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (radix == 16 && c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (radix == 16 && c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value;
}

// Digits of the radix with at most one leading '+', no other character, value up to `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned radix, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = digit_value(c, radix);
    if (digit < 0) return std::nullopt;
    // The overflow test comes before the multiply. With radix 10, max 65535 and "65536", value
    // 6553 and digit 6 give (65535 - 6) / 10 = 6552, so it fails. Every call here passes a max of
    // at least 65535, so max - digit does not wrap.
    if (value > (max - static_cast<std::uint64_t>(digit)) / radix) return std::nullopt;
    value = value * radix + static_cast<std::uint64_t>(digit);
  }
  return value;
}

HttpError body_read_error(IoError error) {
  // An end of input partway through a fixed-length body means the host closed early, so it is
  // reported as Closed, not as an I/O error.
  if (error.kind == IoErrorKind::UnexpectedEof) return HttpError::closed();
  return HttpError::from_io(std::move(error));
}

// A line's text: invalid UTF-8 replaced, every CR and LF at its end removed.
std::string line_text(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// The reply's read buffer and the steps that read through it. It lives for one read_http_response.
class ReplyReader {
 public:
  // The buffer is allocated once at full size; start_ and end_ mark its unread bytes.
  explicit ReplyReader(Stream& stream) : stream_(stream), buffer_(kHttpReadBufferSize) {}

  std::expected<std::string, HttpError> read_http_line() {
    auto raw = read_raw_line();
    if (!raw) return raw;
    return line_text(*raw);
  }

  // One line as it came, its line end included.
  std::expected<std::string, HttpError> read_raw_line() {
    std::string raw;
    for (;;) {
      if (start_ < end_) {
        // The take is capped so raw never grows past kHttpLineLimit; a line feed within the cap
        // ends the line and is kept in it.
        std::size_t take = std::min(end_ - start_, kHttpLineLimit - raw.size());
        const auto* begin = reinterpret_cast<const char*>(buffer_.data() + start_);
        if (const void* lf = std::memchr(begin, '\n', take)) {
          std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1;
          raw.append(begin, length);
          start_ += length;
          break;
        }
        raw.append(begin, take);
        start_ += take;
        // A line of exactly kHttpLineLimit bytes passes only when its last byte is the line feed.
        if (raw.size() == kHttpLineLimit) return std::unexpected(HttpError::malformed("line too long"));
        continue;
      }
      auto got = fill(kHttpReadBufferSize);
      if (!got) return std::unexpected(HttpError::from_io(std::move(got.error())));
      // An end of input before the line feed is Closed, even when part of the line has arrived.
      if (*got == 0) return std::unexpected(HttpError::closed());
    }
    return raw;
  }

  std::expected<std::vector<std::uint8_t>, HttpError> read_body_to_end() {
    std::vector<std::uint8_t> body;
    for (;;) {
      // One byte past the limit is let in, so an oversized body shows as TooLarge rather than
      // being cut short. A take smaller than what is buffered pushes the body past the limit and
      // returns, so the buffer is drained whenever fill is reached.
      std::size_t take = std::min(end_ - start_, kHttpBodyLimit + 1 - body.size());
      body.insert(body.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + take));
      start_ += take;
      if (body.size() > kHttpBodyLimit) return std::unexpected(HttpError::too_large());
      auto got = fill(kHttpBodyLimit + 1 - body.size());
      // A host that closes TCP without the TLS closing alert has still sent the whole body.
      if (!got && got.error().kind == IoErrorKind::UnexpectedEof) break;
      if (!got) return std::unexpected(HttpError::from_io(std::move(got.error())));
      if (*got == 0) break;
    }
    return body;
  }

  std::expected<std::vector<std::uint8_t>, HttpError> read_body_exact(std::uint64_t length) {
    std::vector<std::uint8_t> body;
    if (auto appended = append_exact(body, length); !appended) return std::unexpected(std::move(appended.error()));
    return body;
  }

  std::expected<std::vector<std::uint8_t>, HttpError> read_chunked_body() {
    std::vector<std::uint8_t> body;
    // The chunk-size and chunk-end lines count against a limit of their own, as large as the body's: a host cannot
    // stretch a small body over gigabytes of chunk extensions and padded chunk ends.
    std::size_t framing = 0;
    // Counts each size and chunk-end line as it came, line end included, before it is stripped.
    auto read_chunk_line = [&]() -> std::expected<std::string, HttpError> {
      auto raw = read_raw_line();
      if (!raw) return raw;
      framing += raw->size();
      if (framing > kHttpFramingLimit) return std::unexpected(HttpError::too_large());
      return line_text(*raw);
    };
    for (;;) {
      auto line = read_chunk_line();
      if (!line) return std::unexpected(std::move(line.error()));
      std::string_view size_text = *line;
      // A chunk extension after ';' is dropped: "1a;name=x" leaves "1a", which is hex 26.
      size_text = trim_unicode_space(size_text.substr(0, size_text.find(';')));
      // Any 64-bit size parses; append_exact then refuses one that would take the body past its
      // limit.
      auto size = parse_unsigned(size_text, 16, std::numeric_limits<std::uint64_t>::max());
      if (!size) return std::unexpected(HttpError::malformed("chunk size"));
      if (*size == 0) {
        // The trailer section is read and dropped, whatever it holds; its lines are header fields, and no more of
        // them are read than a head may have.
        for (std::size_t lines = 0;; ++lines) {
          auto trailer = read_http_line();
          if (!trailer) return std::unexpected(std::move(trailer.error()));
          if (trailer->empty()) return body;
          // The check comes after a non-empty line, so up to kHttpMaxHeaders trailer fields pass
          // and the next one fails. Trailer lines do not count as framing.
          if (lines == kHttpMaxHeaders) return std::unexpected(HttpError::malformed("too many headers"));
        }
      }
      if (auto appended = append_exact(body, *size); !appended) return std::unexpected(std::move(appended.error()));
      auto end = read_chunk_line();
      if (!end) return std::unexpected(std::move(end.error()));
      // The chunk data must be followed by an empty line; any other byte there is malformed.
      if (!end->empty()) return std::unexpected(HttpError::malformed("chunk end"));
    }
  }

 private:
  // Refills the drained buffer with at most `limit` bytes; 0 at a clean end of input.
  std::expected<std::size_t, IoError> fill(std::size_t limit) {
    // Resetting the indices discards anything unread, so each caller calls it only once the buffer
    // is drained.
    start_ = end_ = 0;
    auto room = std::span(buffer_).first(std::min(buffer_.size(), limit));
    for (;;) {
      auto got = stream_.read_some(room);
      // Interrupted reads are retried; any other error comes back with the buffer empty.
      if (!got && got.error().kind == IoErrorKind::Interrupted) continue;
      if (got) end_ = *got;
      return got;
    }
  }

  // Appends exactly `length` bytes, refusing before any allocation what would take the body over its limit.
  std::expected<void, HttpError> append_exact(std::vector<std::uint8_t>& body, std::uint64_t length) {
    // Written as a subtraction so it cannot overflow, since earlier appends keep body.size() at
    // most kHttpBodyLimit. With limit L and a body of L - 10, a length of 11 is refused before the
    // resize.
    if (length > kHttpBodyLimit - body.size()) return std::unexpected(HttpError::too_large());
    std::size_t old_size = body.size();
    body.resize(old_size + static_cast<std::size_t>(length));
    auto rest = std::span(body).subspan(old_size);
    // Bytes already buffered are used first; the rest is read from the stream straight into the
    // body, bypassing the buffer.
    std::size_t take = std::min(end_ - start_, rest.size());
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), take, rest.begin());
    start_ += take;
    if (auto read = stream_.read_exact(rest.subspan(take)); !read) {
      return std::unexpected(body_read_error(std::move(read.error())));
    }
    return {};
  }

  Stream& stream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

std::expected<std::uint16_t, HttpError> parse_status_line(std::string_view line) {
  constexpr std::string_view prefix = "HTTP/1.";
  // Accepts any HTTP/1.x version and reads the second field. "HTTP/1.1 200 OK" leaves "1 200 OK"
  // and the code "200"; "HTTP/1.1 204", with no reason phrase, also works.
  const auto bad = std::unexpected(HttpError::malformed("status line"));
  if (!line.starts_with(prefix)) return bad;
  std::string_view rest = line.substr(prefix.size());
  std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return bad;
  std::string_view code = rest.substr(space + 1);
  code = code.substr(0, code.find(' '));
  auto status = parse_unsigned(code, 10, std::numeric_limits<std::uint16_t>::max());
  if (!status) return bad;
  return static_cast<std::uint16_t>(*status);
}

}  // namespace

std::string HttpError::message() const {
  switch (kind) {
    case Kind::Io: return io_error_text(io);
    case Kind::Closed: return "the host closed the connection before the response was complete";
    case Kind::Malformed: return fmt::format("malformed response: {}", what);
    case Kind::TooLarge: return fmt::format("the response body exceeds {} bytes", kHttpBodyLimit);
  }
  return {};
}

SecretBytes build_soap_request(std::string_view host, std::uint16_t port, std::optional<std::string_view> cookie,
                               std::string_view body) {
  // A host text with a ':' is an IPv6 address and needs brackets; 443 is the default port and is left out.
  std::string host_value = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (port != 443) host_value += fmt::format(":{}", port);
  std::string head = fmt::format(
      "POST /sdk HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Content-Type: text/xml; charset=utf-8\r\n"
      "SOAPAction: \"urn:vim25\"\r\n"
      "Connection: close\r\n"
      "Content-Length: {}\r\n",
      host_value, body.size());
  if (cookie) head += fmt::format("Cookie: {}\r\n", *cookie);
  head += "\r\n";
  SecretBytes request;
  request.reserve(head.size() + body.size());
  request.insert(request.end(), head.begin(), head.end());
  request.insert(request.end(), body.begin(), body.end());
  return request;
}

std::expected<HttpResponse, HttpError> read_http_response(Stream& stream, HttpResponse* head) {
  ReplyReader reader(stream);
  HttpResponse response;

  auto status_line = reader.read_http_line();
  if (!status_line) return std::unexpected(std::move(status_line.error()));
  auto status = parse_status_line(*status_line);
  if (!status) return std::unexpected(std::move(status.error()));
  response.status = *status;

  for (;;) {
    auto line = reader.read_http_line();
    if (!line) return std::unexpected(std::move(line.error()));
    if (line->empty()) break;
    // The check comes before the header is added, so at most kHttpMaxHeaders headers are kept.
    if (response.headers.size() == kHttpMaxHeaders) return std::unexpected(HttpError::malformed("too many headers"));
    std::string_view text = *line;
    std::size_t colon = text.find(':');
    // The split is at the first colon, so a value may hold more colons; the name and the value are
    // both trimmed.
    if (colon == std::string_view::npos) return std::unexpected(HttpError::malformed("header"));
    response.headers.emplace_back(trim_unicode_space(text.substr(0, colon)), trim_unicode_space(text.substr(colon + 1)));
  }
  // The head is copied out before the body is read, so a caller passing head gets the status and
  // headers even when the body read fails.
  if (head != nullptr) *head = HttpResponse{response.status, response.headers, {}};

  std::expected<std::vector<std::uint8_t>, HttpError> body;
  auto transfer_encoding = find_header(response, "Transfer-Encoding");
  auto content_length = find_header(response, "Content-Length");
  // Chunked wins over any Content-Length. The match is on the whole value, case-insensitively, so
  // "gzip, chunked" does not count.
  if (transfer_encoding && ascii_equal_ignoring_case(*transfer_encoding, "chunked")) {
    body = reader.read_chunked_body();
  } else if (content_length) {
    auto length = parse_unsigned(*content_length, 10, std::numeric_limits<std::uint64_t>::max());
    if (!length) return std::unexpected(HttpError::malformed("content length"));
    body = reader.read_body_exact(*length);
  } else {
    body = reader.read_body_to_end();
  }
  if (!body) return std::unexpected(std::move(body.error()));
  response.body = std::move(*body);
  return response;
}

std::optional<std::string_view> find_header(const HttpResponse& response, std::string_view name) {
  for (const auto& [header, value] : response.headers) {
    // Names compare case-insensitively, and the first match wins when a header repeats.
    if (ascii_equal_ignoring_case(header, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view trim_unicode_space(std::string_view text) { return trim_white_space(text); }

}  // namespace quenlox
