/*
 * Each factory sets kind and only the fields that kind uses, while the other fields keep their
 * zero defaults. message() reads just those fields back out to build its text.
 */
#include "nbd/nbd_error.hpp"

#include <fmt/format.h>

namespace quenlox {

NbdError NbdError::io(IoError error) {
  NbdError e;
  e.kind = Kind::Io;
  e.error = std::move(error);
  return e;
}

// A default-built NbdError already has kind ClientLeft.
NbdError NbdError::client_left() { return NbdError{}; }

NbdError NbdError::no_fixed_newstyle(std::uint32_t flags) {
  NbdError e;
  e.kind = Kind::NoFixedNewstyle;
  e.flags = flags;
  return e;
}

NbdError NbdError::bad_option_magic(std::uint64_t magic) {
  NbdError e;
  e.kind = Kind::BadOptionMagic;
  e.magic = magic;
  return e;
}

NbdError NbdError::option_too_long(std::uint32_t option, std::uint32_t length) {
  NbdError e;
  e.kind = Kind::OptionTooLong;
  e.option = option;
  e.length = length;
  return e;
}

NbdError NbdError::bad_request_magic(std::uint32_t magic) {
  NbdError e;
  e.kind = Kind::BadRequestMagic;
  e.magic = magic;
  return e;
}

std::string NbdError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("nbd: {}", error.text());
    case Kind::ClientLeft: return "the nbd client left without disconnecting";
    case Kind::NoFixedNewstyle:
      return fmt::format("nbd: the client flags {:#x} lack NBD_FLAG_C_FIXED_NEWSTYLE", flags);
    // {:#018x} prints the 64-bit magic as 0x followed by 16 hex digits, while the request magic
    // below uses {:#010x} for 8 digits.
    case Kind::BadOptionMagic: return fmt::format("nbd: option magic {:#018x} is not IHAVEOPT", magic);
    case Kind::OptionTooLong:
      return fmt::format("nbd: option {} carries {} bytes, more than {}", option, length, max_option_length);
    case Kind::BadRequestMagic:
      return fmt::format("nbd: request magic {:#010x} is not NBD_REQUEST_MAGIC", magic);
  }
  // This is reached only for a value outside the listed kinds, and yields an empty string.
  return {};
}

}  // namespace quenlox
