/*
 * Reads PEM text from a byte source and returns each section with a known label as its decoded DER
 * bytes. read_line refills an 8192-byte buffer and splits it at line ends. next tracks whether it
 * is inside a section, collects trimmed body lines up to the size cap and decodes them at the
 * matching end line. pem_certificates runs a reader over a span and keeps only CERTIFICATE
 * sections.
 */
#include "transport/pem.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quenlox {

namespace {

// Caps the trimmed base64 text collected for one section; the check runs after each line is added.
constexpr std::size_t kMaxBase64 = 10 * 1024 * 1024;

// Sections with any other label are read through and dropped without being decoded.
constexpr std::string_view kKnownLabels[] = {
    "CERTIFICATE", "PUBLIC KEY",          "RSA PRIVATE KEY", "PRIVATE KEY",
    "EC PRIVATE KEY", "CERTIFICATE REQUEST", "ECHCONFIG",       "X509 CRL",
};

bool starts_with(const std::vector<std::uint8_t>& line, std::string_view prefix) {
  return line.size() >= prefix.size() && std::memcmp(line.data(), prefix.data(), prefix.size()) == 0;
}

bool is_space(std::uint8_t byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f';
}

int base64_value(std::uint8_t byte) {
  if (byte >= 'A' && byte <= 'Z') return byte - 'A';
  if (byte >= 'a' && byte <= 'z') return byte - 'a' + 26;
  if (byte >= '0' && byte <= '9') return byte - '0' + 52;
  if (byte == '+') return 62;
  if (byte == '/') return 63;
  return -1;
}

// Standard base64; whitespace is skipped, padding is optional but must close the last group of four.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::span<const std::uint8_t> text) {
  std::vector<std::uint8_t> out;
  // Enough room for every group of four plus a trailing partial group.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  std::size_t held = 0;  // 6-bit values in `bits`
  std::size_t data = 0;
  std::size_t padding = 0;
  for (std::uint8_t byte : text) {
    if (is_space(byte)) continue;
    if (byte == '=') {
      ++padding;
      continue;
    }
    int value = base64_value(byte);
    if (value < 0) return std::unexpected(fmt::format("InvalidCharacter({})", byte));
    // Any data character after an '=' is refused, while whitespace after padding is still skipped.
    if (padding != 0) return std::unexpected(std::string("PrematurePadding"));
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    ++data;
    // Four 6-bit values make 24 bits, which are emitted as three bytes, high byte first.
    if (++held == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      held = 0;
    }
  }
  // One leftover value holds only 6 bits, too few for a byte. When padding is present, there must
  // be at most two '=' and they must bring the count to a multiple of four: "QQ==" has 2 data
  // characters and 2 padding, 4 in all, so it is accepted.
  if (held == 1 || (padding != 0 && (padding > 2 || (data + padding) % 4 != 0))) {
    return std::unexpected(std::string("InvalidTrailingPadding"));
  }
  // Two values are 12 bits, that is one byte plus 4 dropped bits: "QQ" gives 16 and 16, bits =
  // 1040, and 1040 >> 4 = 65.
  if (held == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (held == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

std::span<const std::uint8_t> trim(std::span<const std::uint8_t> line) {
  while (!line.empty() && is_space(line.front())) line = line.subspan(1);
  while (!line.empty() && is_space(line.back())) line = line.first(line.size() - 1);
  return line;
}

}  // namespace

std::string PemError::message() const {
  switch (kind) {
    case Kind::MissingSectionEnd: return fmt::format("missing section end marker: [{}]", fmt::join(bytes, ", "));
    case Kind::IllegalSectionStart: return fmt::format("illegal section start: [{}]", fmt::join(bytes, ", "));
    case Kind::Base64Decode: return fmt::format("base64 decode error: {}", detail);
    case Kind::TooLarge: return "PEM section exceeds maximum allowed size of 10 MB";
  }
  return {};
}

// Appends to line everything up to and including the first '\n' or '\r', so "\r\n" yields a line
// ending in '\r' and then a line holding '\n' alone. A line cut off by the buffer end keeps
// growing across refills. Returns false only at end of input with nothing gathered.
std::expected<bool, IoError> PemReader::read_line(std::vector<std::uint8_t>& line) {
  for (;;) {
    if (start_ < buffer_.size()) {
      auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
      auto end = std::find_if(begin, buffer_.end(), [](std::uint8_t b) { return b == '\n' || b == '\r'; });
      bool complete = end != buffer_.end();
      if (complete) ++end;
      line.insert(line.end(), begin, end);
      start_ = static_cast<std::size_t>(end - buffer_.begin());
      if (complete) return true;
    }
    if (ended_) return !line.empty();
    buffer_.resize(8192);
    start_ = 0;
    auto got = source_(buffer_);
    if (!got) {
      buffer_.clear();
      // An interrupted read is retried with the buffer emptied, so no stale bytes are handed out.
      if (got.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(got.error()));
    }
    buffer_.resize(*got);
    if (*got == 0) ended_ = true;
  }
}

std::expected<std::optional<PemSection>, PemReadError> PemReader::next() {
  std::vector<std::uint8_t> line;
  std::vector<std::uint8_t> body;
  std::optional<std::string> label;  // set while inside a section
  std::string end_marker;
  for (;;) {
    line.clear();
    auto read = read_line(line);
    if (!read) return std::unexpected(PemReadError(std::move(read.error())));
    // End of input outside a section ends the stream; inside one it is an error.
    if (!*read) {
      if (!label) return std::nullopt;
      // The message names the section by its label alone, not by the whole end line it waited for.
      return std::unexpected(PemReadError(
          PemError{PemError::Kind::MissingSectionEnd, std::vector<std::uint8_t>(label->begin(), label->end()), {}}));
    }

    if (starts_with(line, "-----BEGIN ")) {
      // Exactly five dashes must close the line; spaces and line ends around them do not count.
      std::size_t dashes = 0;
      std::size_t label_end = line.size();
      // Scans back from the end of the line, and label_end moves to each dash found, so it ends at
      // the first dash of the closing run: in "-----BEGIN CERTIFICATE-----\n" five dashes are
      // counted and label_end is 22.
      for (std::size_t i = line.size(); i-- > 0;) {
        std::uint8_t byte = line[i];
        if (byte == '-') {
          ++dashes;
          label_end = i;
        } else if (byte != '\n' && byte != '\r' && byte != ' ') {
          break;
        }
      }
      if (dashes != 5) return std::unexpected(PemReadError(PemError{PemError::Kind::IllegalSectionStart, line, {}}));
      // Index 11 is the length of "-----BEGIN ". A BEGIN line met inside a section starts the new
      // section and drops the old body.
      label.emplace(line.begin() + 11, line.begin() + static_cast<std::ptrdiff_t>(label_end));
      end_marker = "-----END " + *label + "-----";
      body.clear();
      continue;
    }

    // Only the start of the line is compared, so text after the end marker is ignored.
    if (label && starts_with(line, end_marker)) {
      bool known = std::ranges::find(kKnownLabels, std::string_view(*label)) != std::end(kKnownLabels);
      if (!known) {
        label.reset();
        body.clear();
        continue;
      }
      auto der = decode_base64(body);
      if (!der) return std::unexpected(PemReadError(PemError{PemError::Kind::Base64Decode, {}, std::move(der.error())}));
      return PemSection{std::move(*label), std::move(*der)};
    }

    // Body lines are trimmed of surrounding whitespace; lines outside any section are ignored.
    if (label) {
      auto text = trim(line);
      body.insert(body.end(), text.begin(), text.end());
      if (body.size() > kMaxBase64) return std::unexpected(PemReadError(PemError{PemError::Kind::TooLarge, {}, {}}));
    }
  }
}

std::expected<std::vector<std::vector<std::uint8_t>>, PemError> pem_certificates(std::span<const std::uint8_t> text) {
  // The source copies from the span and never fails, so any error that next returns is a PemError.
  PemReader reader([text](std::span<std::uint8_t> buffer) mutable -> std::expected<std::size_t, IoError> {
    std::size_t count = std::min(buffer.size(), text.size());
    std::copy_n(text.begin(), count, buffer.begin());
    text = text.subspan(count);
    return count;
  });
  std::vector<std::vector<std::uint8_t>> out;
  for (;;) {
    auto section = reader.next();
    if (!section) return std::unexpected(std::get<PemError>(section.error()));
    if (!*section) return out;
    if ((*section)->label == "CERTIFICATE") out.push_back(std::move((*section)->der));
  }
}

}  // namespace quenlox
