#include "nfc/line_text.hpp"

#include <array>

#include "transport/text.hpp"

namespace quenlox {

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

}  // namespace quenlox
