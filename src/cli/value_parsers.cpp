/*
 * Turns option text into checked values. One decimal reader with fault codes backs the host-port
 * and depth parsers, and the enum parsers map fixed words to Compression and Transport. Each
 * parser returns the value or a one-line message built with fmt, and the text functions map values
 * back to words for display and for the wire.
 */
#include "cli/value_parsers.hpp"

#include <fmt/format.h>

#include "transport/server_name.hpp"
#include "transport/text.hpp"
#include "transport/tls_error.hpp"

namespace quenlox {

namespace {

// Upper bound for parse_depth; the lower bound is 1.
constexpr std::uint8_t max_depth = 32;

}  // namespace

std::string_view decimal_fault_text(DecimalFault fault) {
  switch (fault) {
    case DecimalFault::Empty: return "cannot parse integer from empty string";
    case DecimalFault::InvalidDigit: return "invalid digit found in string";
    case DecimalFault::TooLarge: return "number too large to fit in target type";
  }
  // Reached only for a value outside the three enumerators.
  return "invalid digit found in string";
}

std::expected<std::uint64_t, DecimalFault> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(DecimalFault::Empty);
  // Only one leading '+' is dropped, so "++1" fails on its second '+', and a lone "+" gives
  // InvalidDigit rather than Empty.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(DecimalFault::InvalidDigit);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalFault::InvalidDigit);
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiply, so the value never wraps. With max 255, "256" gives
    // value 25 and digit 6, and (255 - 6) / 10 = 24, so TooLarge; "255" gives 25 > 25, false, and
    // passes. The digit > max test keeps max - digit from wrapping when max is below 9.
    if (digit > max || value > (max - digit) / 10) return std::unexpected(DecimalFault::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

std::uint32_t compression_wire_code(Compression compression) {
  switch (compression) {
    case Compression::None: return 0;
    case Compression::Zlib: return 1;
    case Compression::Skipz: return 3;
  }
  return 0;
}

std::string_view compression_text(Compression compression) {
  switch (compression) {
    case Compression::None: return "none";
    case Compression::Zlib: return "zlib";
    case Compression::Skipz: return "skipz";
  }
  return "skipz";
}

// Every value other than Nfc reads as "nfcssl".
std::string_view transport_text(Transport transport) { return transport == Transport::Nfc ? "nfc" : "nfcssl"; }

std::expected<HostPort, std::string> parse_host_port(std::string_view text) {
  HostPort result{std::string(text), 443};
  std::size_t colon = text.rfind(':');
  // More than one ':' is a bare IPv6 address, which cannot carry a port.
  if (colon != std::string_view::npos && text.substr(0, colon).find(':') == std::string_view::npos) {
    std::string_view port_text = text.substr(colon + 1);
    // An empty port, as in "esx:", gives the Empty fault; 0 through 65535 pass.
    auto port = parse_decimal(port_text, 65535);
    if (!port) {
      return std::unexpected(fmt::format("invalid port {}: {}", quoted(port_text), decimal_fault_text(port.error())));
    }
    result.name = std::string(text.substr(0, colon));
    result.port = static_cast<std::uint16_t>(*port);
  }
  if (classify_server_name(result.name) == ServerNameKind::Invalid) {
    return std::unexpected(fmt::format("invalid host {}: invalid dns name", quoted(result.name)));
  }
  return result;
}

std::expected<std::uint8_t, std::string> parse_depth(std::string_view text) {
  // The cap of 255 turns any longer number into TooLarge, which reports the same message as an
  // out-of-range value.
  auto depth = parse_decimal(text, 255);
  if (!depth || *depth < 1 || *depth > max_depth) {
    return std::unexpected(fmt::format("{} is not in 1..={}", text, max_depth));
  }
  return static_cast<std::uint8_t>(*depth);
}

std::expected<Thumbprint, std::string> parse_thumbprint_option(std::string_view text) {
  constexpr std::string_view prefix = "sha256:";
  if (!text.starts_with(prefix)) return std::unexpected(fmt::format("{} does not start with {}", quoted(text), prefix));
  auto thumbprint = parse_thumbprint(DigestAlgorithm::Sha256, "sha256", text.substr(prefix.size()));
  if (!thumbprint) return std::unexpected(thumbprint.error().message());
  return std::move(*thumbprint);
}

std::expected<Transport, std::string> parse_transport(std::string_view text) {
  if (text == "nfcssl") return Transport::Nfcssl;
  if (text == "nfc") return Transport::Nfc;
  return std::unexpected(fmt::format("{} is not nfcssl or nfc", text));
}

std::expected<Compression, std::string> parse_compression(std::string_view text) {
  if (text == "none") return Compression::None;
  if (text == "zlib") return Compression::Zlib;
  if (text == "skipz") return Compression::Skipz;
  return std::unexpected(fmt::format("{} is not none, zlib or skipz", text));
}

}  // namespace quenlox
