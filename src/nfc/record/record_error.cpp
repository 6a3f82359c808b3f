/*
 * Builds RecordError values and renders each kind as text that names what was found against the
 * fixed magic or size it was checked against.
 */
#include "nfc/record/record_error.hpp"

#include <fmt/format.h>

#include "nfc/record/record_header.hpp"

namespace quenlox {

RecordError RecordError::bad_magic(std::uint32_t found) { return RecordError{Kind::BadMagic, found, 0}; }

RecordError RecordError::short_body(Kind kind, std::size_t held) { return RecordError{kind, 0, held}; }

std::string RecordError::message() const {
  switch (kind) {
    // {:#010x} prints a 0x prefix and eight zero-padded hex digits.
    case Kind::BadMagic: return fmt::format("record header magic {:#010x} is not {:#010x}", found, kRecordMagic);
    case Kind::ShortOpenReply: return fmt::format("the open reply holds {} bytes instead of {}", held, kOpenReplySize);
    case Kind::ShortErrorRecord: return fmt::format("the error record holds {} bytes instead of {}", held, kErrorBodySize);
    case Kind::ShortReadReply: return fmt::format("the read reply holds {} bytes instead of {}", held, kReadReplySize);
  }
  // Reached only when kind holds a value outside the four enumerators, and then the text is empty.
  return {};
}

}  // namespace quenlox
