#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "nfc/nfc_error.hpp"
#include "transport/tls_session.hpp"

namespace quenlox {

// The certificate of a host's data port: connects, reads the greeting (its features are ignored) and runs a TLS
// handshake that accepts any certificate. The connection is closed before it returns, whatever the outcome.
std::expected<PresentedCertificate, NfcError> probe_data_port(std::string_view host, std::uint16_t port);

}  // namespace quenlox
