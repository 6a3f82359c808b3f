/*
 * Fetches a host's data-port certificate. It connects over TCP and consumes the greeting line, so
 * the TLS handshake starts at the next byte. A connect failure is reported as a Tls error.
 */
#include "nfc/probe.hpp"

#include "nfc/greeting.hpp"
#include "transport/tcp.hpp"

namespace quenlox {

std::expected<PresentedCertificate, NfcError> probe_data_port(std::string_view host, std::uint16_t port) {
  auto socket = connect_tcp(host, port);
  if (!socket) return std::unexpected(NfcError::from_tls(std::move(socket.error())));
  if (auto greeting = read_greeting(*socket); !greeting) return std::unexpected(std::move(greeting.error()));
  auto presented = probe_host_certificate(*socket, host);
  if (!presented) return std::unexpected(NfcError::from_tls(std::move(presented.error())));
  return std::move(*presented);
}

}  // namespace quenlox
