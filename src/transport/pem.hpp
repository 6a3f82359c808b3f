#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transport/io_error.hpp"

namespace quenlox {

// A malformed PEM section.
struct PemError {
  enum class Kind {
    MissingSectionEnd,    // bytes: the end line that never came
    IllegalSectionStart,  // bytes: the offending BEGIN line, line end included
    Base64Decode,         // detail: the decoder's name for the fault
    TooLarge,             // a section body beyond 10 MiB of base64
  };
  Kind kind = Kind::Base64Decode;
  std::vector<std::uint8_t> bytes;
  std::string detail;

  // "missing section end marker: [45, 45, ...]", "illegal section start: [...]", "base64 decode error: {}" or
  // "PEM section exceeds maximum allowed size of 10 MB".
  std::string message() const;
};

// One decoded section: its label (the text between "-----BEGIN " and the closing dashes) and its bytes.
struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

// An I/O error of the source, or a malformed section after which reading may go on.
using PemReadError = std::variant<IoError, PemError>;

// Reads PEM sections one at a time. Lines end at '\n' or '\r'; text outside sections is ignored. Sections of a
// known label (CERTIFICATE, PUBLIC KEY, RSA PRIVATE KEY, PRIVATE KEY, EC PRIVATE KEY, CERTIFICATE REQUEST,
// ECHCONFIG, X509 CRL) are decoded and returned; others are skipped undecoded.
class PemReader {
 public:
  // Reads up to buffer.size() bytes; 0 is the end of the input.
  using Source = std::function<std::expected<std::size_t, IoError>(std::span<std::uint8_t>)>;

  explicit PemReader(Source source) : source_(std::move(source)) {}

  // The next known section, or std::nullopt at the end of the input. After a PemError the next call goes on with
  // the rest of the input; after an IoError the caller should stop.
  std::expected<std::optional<PemSection>, PemReadError> next();

 private:
  // Appends one line, its end included; false at the end of the input with nothing read.
  std::expected<bool, IoError> read_line(std::vector<std::uint8_t>& line);

  Source source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

// The CERTIFICATE sections of a PEM text as DER, in order; the first malformed section ends the parse.
std::expected<std::vector<std::vector<std::uint8_t>>, PemError> pem_certificates(std::span<const std::uint8_t> text);

}  // namespace quenlox
