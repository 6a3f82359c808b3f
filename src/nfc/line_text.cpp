#include "nfc/line_text.hpp"

#include <array>

#include "transport/text.hpp"

namespace quenlox {

namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Where the text's trailing white space begins.
std::size_t end_of_content(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8(text.substr(at));
    at += step.length;
    if (!step.code_point || !is_white_space(*step.code_point)) end = at;
  }
  return end;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, NfcError> read_host_line(Stream& stream, std::string_view context) {
  std::vector<std::uint8_t> line;
  // The line feed test comes first, so a line of exactly kMaxLineBytes ending in one is accepted.
  while (line.empty() || line.back() != '\n') {
    if (line.size() >= kMaxLineBytes) return std::unexpected(NfcError::line_too_long(context));
    std::array<std::uint8_t, 1> byte{};
    if (auto got = read_exact_with_context(stream, byte, context); !got) return std::unexpected(std::move(got.error()));
    line.push_back(byte[0]);
  }
  return line;
}

std::string host_line_text(const std::vector<std::uint8_t>& bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view trim_white_space_end(std::string_view text) { return text.substr(0, end_of_content(text)); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8Step step = decode_utf8(text.substr(start));
    if (step.code_point && is_white_space(*step.code_point)) {
      start += step.length;
    } else {
      break;
    }
  }
  return trim_white_space_end(text.substr(start));
}

}  // namespace quenlox
