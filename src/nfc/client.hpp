#pragma once

#include <cstdint>
#include <memory>

#include "transcript/transcript.hpp"
#include "transport/socket.hpp"
#include "transport/stream.hpp"

namespace quenlox {

// An open data-plane connection. Dropping it closes the socket first, then discards the TLS state (no closing alert).
class NfcClient {
 public:
  // The second TLS session over `socket`; absent for the clear-text transport.
  std::unique_ptr<Stream> tls;
  // The sequence number that the next record request takes.
  std::uint32_t next_sequence = 0;
  Socket socket;
  // The host speaks the legacy dialect: fixed-size messages, no sequence numbers, one read in flight.
  bool legacy = false;
  Transcript transcript;

  // The read and write view of the connection: the TLS session when there is one, else the bare socket.
  Stream& stream();

  // Takes the next sequence number; the counter wraps to 0 after 2^32 - 1.
  std::uint32_t take_sequence() { return next_sequence++; }
};

}  // namespace quenlox
