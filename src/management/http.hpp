#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/io_error.hpp"
#include "transport/secret.hpp"
#include "transport/stream.hpp"

namespace quenlox {

// Limits of one management-plane reply, each inclusive of what it allows.
inline constexpr std::size_t kHttpLineLimit = 8192;       // one line, its line end included
inline constexpr std::size_t kHttpMaxHeaders = 64;
inline constexpr std::size_t kHttpBodyLimit = 1048576;    // in every body mode
inline constexpr std::size_t kHttpFramingLimit = 1048576; // a chunked body's chunk-size and chunk-end lines together
inline constexpr std::size_t kHttpReadBufferSize = 8192;

// One reply: the status as sent, the headers in arrival order (trimmed, case kept, duplicates kept), the body.
struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct HttpError {
  enum class Kind { Io, Closed, Malformed, TooLarge };

  Kind kind = Kind::Io;
  IoError io;              // Io
  const char* what = "";  // Malformed: "status line", "too many headers", "header", "content length", "chunk size",
                           // "chunk end" or "line too long"

  static HttpError from_io(IoError error) { return HttpError{Kind::Io, std::move(error), ""}; }
  static HttpError closed() { return HttpError{Kind::Closed, {}, ""}; }
  static HttpError malformed(const char* what) { return HttpError{Kind::Malformed, {}, what}; }
  static HttpError too_large() { return HttpError{Kind::TooLarge, {}, ""}; }

  std::string message() const;
};

// The whole request (head and body) of one POST /sdk, ready to be written in one piece; secret like its body.
SecretBytes build_soap_request(std::string_view host, std::uint16_t port, std::optional<std::string_view> cookie,
                               std::string_view body);

// Reads one reply through a read buffer of its own; bytes after the reply are never looked at. When `head` is given,
// it holds the status and the headers (no body) as soon as the head has been read, whatever becomes of the body: a
// reply can name what the host has made before its body fails.
std::expected<HttpResponse, HttpError> read_http_response(Stream& stream, HttpResponse* head = nullptr);

// The value of the first header of that name (ASCII letters compared without case); it views into the response.
std::optional<std::string_view> find_header(const HttpResponse& response, std::string_view name);

// The text without white space (in the Unicode sense) at either end; header values and cookies are trimmed so.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quenlox
