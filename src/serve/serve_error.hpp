#pragma once

#include <cstdint>
#include <string>

#include "management/soap_error.hpp"
#include "nbd/nbd_error.hpp"
#include "nfc/chunk.hpp"
#include "nfc/nfc_error.hpp"

namespace quenlox {

// The error of a serve run.
struct ServeError {
  enum class Kind { ManagementPlane, DataPlane, BadChunk, ChunkIndex, Nbd, Interrupted };

  Kind kind = Kind::Nbd;
  SoapError soap;                 // ManagementPlane
  NfcError nfc;                   // DataPlane
  ChunkError chunk;               // BadChunk
  std::uint64_t index = 0;        // ChunkIndex: the chunk's index
  std::uint64_t in_flight = 0;    // ChunkIndex: the host reads in flight
  NbdError nbd;                   // Nbd
  int signal = 0;                 // Interrupted: the signal that stopped the run

  static ServeError management_plane(SoapError error);
  static ServeError data_plane(NfcError error);
  static ServeError bad_chunk(ChunkError error);
  static ServeError chunk_index(std::uint64_t index, std::uint64_t in_flight);
  static ServeError from_nbd(NbdError error);
  static ServeError interrupted(int signal);

  std::string message() const;
};

}  // namespace quenlox
