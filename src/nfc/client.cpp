/*
 * Returns the TLS session when one exists, otherwise the bare socket.
 */
#include "nfc/client.hpp"

namespace quenlox {

Stream& NfcClient::stream() {
  if (tls) return *tls;
  return socket;
}

}  // namespace quenlox
