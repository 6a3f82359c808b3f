#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/value_parsers.hpp"
#include "nfc/nfc_error.hpp"
#include "transcript/transcript.hpp"
#include "transport/stream.hpp"

namespace quenlox {

// The features a greeting announces, in its order: each non-empty and trimmed, duplicates kept.
using Features = std::vector<std::string>;

// The two features the client acts on, compared byte for byte.
inline constexpr std::string_view kRecordDialectFeature = "SHA256 supported";
inline constexpr std::string_view kNfcsslFeature = "NFCSSL supported";

// The transcript line of a host that speaks the legacy dialect.
inline constexpr std::string_view kLegacyDialectLine =
    "legacy dialect: no in-band thumbprint check, one read in flight, no compression";

// Reads the greeting line from the bare socket, nothing past its line feed, and parses it.
std::expected<Features, NfcError> read_greeting(Stream& socket);

// Parses one greeting line, its line feed included. Never reads.
std::expected<Features, GreetingError> parse_greeting(std::span<const std::uint8_t> line);

// Chooses the dialect from the features (true: legacy) and writes the greeting's transcript lines; the Nfcssl
// transport needs "NFCSSL supported" in either dialect.
std::expected<bool, NfcError> choose_dialect(const Features& features, Transport transport,
                                             const Transcript& transcript);

}  // namespace quenlox
