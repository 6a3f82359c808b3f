#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "cli/value_parsers.hpp"
#include "nfc/client.hpp"
#include "nfc/nfc_error.hpp"
#include "transcript/transcript.hpp"
#include "transport/digest.hpp"

namespace quenlox {

// Turns an NFC ticket into a ready data-plane connection: greeting and dialect, a first TLS session pinned to the
// ticket's SHA-1 thumbprint for the ticket dialogue, a second TLS session from the same client on the same socket
// (clear text for Nfc) that must present the same certificate, the handshake and, for a record host, the three
// set-up records. On failure the socket is closed before the error is returned. The cut ends every wait of the
// connection, from its connect on, for as long as the connection lives.
std::expected<NfcClient, NfcError> connect_data_plane(std::string_view host, std::uint16_t port,
                                                      std::string_view ticket, const Thumbprint& thumbprint,
                                                      Transport transport, const Transcript& transcript,
                                                      Cut cut = {});

}  // namespace quenlox
