/*
 * Builds each kind of ServeError through a static constructor that sets the kind and only the
 * field that kind reads, and turns an error into a message for the user. The three data-plane
 * kinds share the "data plane:" prefix, an Nbd error gives its own message unchanged, and an
 * interruption names its signal.
 */
#include "serve/serve_error.hpp"

#include <csignal>

#include <fmt/format.h>

namespace quenlox {

namespace {

// SIGINT, SIGTERM and SIGHUP get their names; any other number is shown as it is, so 10 becomes
// "signal 10".
std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signal {}", signal);
  }
}

}  // namespace

ServeError ServeError::management_plane(SoapError error) {
  ServeError e;
  e.kind = Kind::ManagementPlane;
  e.soap = std::move(error);
  return e;
}

ServeError ServeError::data_plane(NfcError error) {
  ServeError e;
  e.kind = Kind::DataPlane;
  e.nfc = std::move(error);
  return e;
}

ServeError ServeError::bad_chunk(ChunkError error) {
  ServeError e;
  e.kind = Kind::BadChunk;
  e.chunk = std::move(error);
  return e;
}

ServeError ServeError::chunk_index(std::uint64_t index, std::uint64_t in_flight) {
  ServeError e;
  e.kind = Kind::ChunkIndex;
  e.index = index;
  e.in_flight = in_flight;
  return e;
}

ServeError ServeError::from_nbd(NbdError error) {
  ServeError e;
  e.kind = Kind::Nbd;
  e.nbd = std::move(error);
  return e;
}

ServeError ServeError::interrupted(int signal) {
  ServeError e;
  e.kind = Kind::Interrupted;
  e.signal = signal;
  return e;
}

std::string ServeError::message() const {
  switch (kind) {
    case Kind::ManagementPlane: return fmt::format("management plane: {}", soap.message());
    case Kind::DataPlane: return fmt::format("data plane: {}", nfc.message());
    case Kind::BadChunk: return fmt::format("data plane: {}", chunk.message());
    case Kind::ChunkIndex:
      return fmt::format("data plane: a chunk was matched to read {} of {} in flight", index, in_flight);
    case Kind::Nbd: return nbd.message();
    case Kind::Interrupted: return fmt::format("interrupted by {}", signal_name(signal));
  }
  // Reached only when kind holds a value outside the enum's listed ones, since each listed kind
  // returns inside the switch.
  return {};
}

}  // namespace quenlox
