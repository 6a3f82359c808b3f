#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nfc/nfc_error.hpp"
#include "transport/stream.hpp"
#include "transport/text.hpp"

namespace quenlox {

// One text line of the host (the greeting or a dialogue reply), read a byte at a time so that nothing past its line
// feed leaves the stream: what follows belongs to the next protocol layer. At most kMaxLineBytes are read; the line
// feed is kept. The end of input is Closed, any other failure Io, a line too long LineTooLong, all with `context`.
std::expected<std::vector<std::uint8_t>, NfcError> read_host_line(Stream& stream, std::string_view context);

// The host's bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string host_line_text(const std::vector<std::uint8_t>& bytes);


}  // namespace quenlox
