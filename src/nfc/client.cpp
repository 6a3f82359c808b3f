#include "nfc/client.hpp"

namespace quenlox {

Stream& NfcClient::stream() {
  if (tls) return *tls;
  // Made afresh from the socket each time, so that it never outlives a closed or replaced socket.
  plain_ = FdStream(socket.fd());
  return plain_;
}

}  // namespace quenlox
