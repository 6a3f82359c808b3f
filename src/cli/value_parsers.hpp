#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "transport/thumbprint.hpp"

namespace quenlox {

// The value of --host: the name exactly as typed and the management port (443 unless given).
struct HostPort {
  std::string name;
  std::uint16_t port = 443;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// How the host is asked to send the chunks of each read.
enum class Compression { None, Zlib, Skipz };

// The code of a compression on the NFC wire: 0, 1 and 3.
std::uint32_t compression_wire_code(Compression compression);
// The option text, also the text form shown as a default: "none", "zlib", "skipz".
std::string_view compression_text(Compression compression);

// How the disk session runs after the ticket dialogue.
enum class Transport { Nfcssl, Nfc };

std::string_view transport_text(Transport transport);

// Why a decimal number was refused.
enum class DecimalFault { Empty, InvalidDigit, TooLarge };
std::string_view decimal_fault_text(DecimalFault fault);

// An optional '+' and decimal digits up to `max`, read from left to right; the first fault decides.
std::expected<std::uint64_t, DecimalFault> parse_decimal(std::string_view text, std::uint64_t max);

// Each parser yields its value or the one-line message of a usage error.
std::expected<HostPort, std::string> parse_host_port(std::string_view text);
std::expected<std::uint8_t, std::string> parse_depth(std::string_view text);
std::expected<Thumbprint, std::string> parse_thumbprint_option(std::string_view text);
std::expected<Transport, std::string> parse_transport(std::string_view text);
std::expected<Compression, std::string> parse_compression(std::string_view text);

}  // namespace quenlox
