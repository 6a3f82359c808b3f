#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "nfc/client.hpp"
#include "nfc/nfc_error.hpp"
#include "nfc/record/record_error.hpp"
#include "transport/stream.hpp"

namespace quenlox {

// An opened disk: the host's file handle (0 for a legacy host, which has none) and the size in bytes.
struct OpenedDisk {
  std::uint64_t handle = 0;
  std::uint64_t capacity = 0;

  friend bool operator==(const OpenedDisk&, const OpenedDisk&) = default;
};

// The fields of a record open reply; handle, capacity and sector size mean something only when status is 0.
struct OpenReply {
  std::uint64_t status = 0;
  std::uint64_t handle = 0;
  std::uint64_t capacity = 0;
  std::uint32_t sector_size = 0;
};

// The payload of a record open reply (at least 60 bytes; more are ignored).
std::expected<OpenReply, RecordError> parse_open_reply(std::span<const std::uint8_t> payload);

// Opens the disk by its datastore path. A legacy host gives only a geometry, so its size is found by 512-byte probe
// reads; the search's reads are counted in the transcript.
std::expected<OpenedDisk, NfcError> open_disk(NfcClient& client, std::string_view path);

// The geometry of a legacy open reply in bytes: the sector size times the three words, held at 2^64 - 1.
std::uint64_t geometry_bytes(std::uint32_t sector_size, std::uint32_t first, std::uint32_t second,
                             std::uint32_t third);

// Whether a legacy host gives the 512 bytes at `offset`: its error 17 says the offset lies past the disk's end.
enum class Probe { Readable, Unreadable };
std::expected<Probe, NfcError> probe_readable(Stream& stream, std::uint64_t offset);

// The size of a legacy disk from the G bytes of its geometry, and the number of probe reads it took.
struct CapacitySearch {
  std::uint64_t capacity = 0;
  std::uint32_t probes = 0;
};
std::expected<CapacitySearch, NfcError> search_capacity(Stream& stream, std::string_view path,
                                                        std::uint64_t geometry);

// Closes the opened disk; the handle is not used afterwards.
std::expected<void, NfcError> close_disk(NfcClient& client, std::uint64_t handle);

// Ends the NFC session. A legacy host that closes or resets the connection meanwhile has ended it too.
std::expected<void, NfcError> end_session(NfcClient& client);

}  // namespace quenlox
