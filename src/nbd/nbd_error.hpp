#pragma once

#include <cstdint>
#include <string>

#include "transport/io_error.hpp"

namespace quenlox {

// The error of the NBD server side: the negotiation, the request stream and every write to the client.
struct NbdError {
  enum class Kind {
    Io,
    ClientLeft,
    NoFixedNewstyle,
    BadOptionMagic,
    OptionTooLong,
    BadRequestMagic,
  };

  Kind kind = Kind::ClientLeft;
  IoError error;            // Io
  std::uint32_t flags = 0;  // NoFixedNewstyle: the client flags
  std::uint64_t magic = 0;  // BadOptionMagic (64-bit), BadRequestMagic (32-bit)
  std::uint32_t option = 0;  // OptionTooLong
  std::uint32_t length = 0;  // OptionTooLong

  static NbdError io(IoError error);
  static NbdError client_left();
  static NbdError no_fixed_newstyle(std::uint32_t flags);
  static NbdError bad_option_magic(std::uint64_t magic);
  static NbdError option_too_long(std::uint32_t option, std::uint32_t length);
  static NbdError bad_request_magic(std::uint32_t magic);

  std::string message() const;
};

// The largest option data the negotiation reads.
inline constexpr std::uint32_t max_option_length = 4096;

}  // namespace quenlox
