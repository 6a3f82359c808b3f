#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quenlox {

// A malformed record: a wrong magic, or a body shorter than its fixed size.
struct RecordError {
  enum class Kind {
    BadMagic,
    ShortOpenReply,
    ShortErrorRecord,
    ShortReadReply,
  };

  Kind kind = Kind::BadMagic;
  std::uint32_t found = 0;  // BadMagic: the word where the magic belongs
  std::size_t held = 0;     // the Short kinds: payload bytes held

  static RecordError bad_magic(std::uint32_t found);
  static RecordError short_body(Kind kind, std::size_t held);

  std::string message() const;
};

}  // namespace quenlox
