#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "nfc/client.hpp"
#include "nfc/nfc_error.hpp"
#include "nfc/record/record_header.hpp"
#include "nfc/record/wire.hpp"

namespace quenlox {

using LegacyMessage = std::array<std::uint8_t, kLegacyMessageSize>;

// Writes one record (header, payload, trailer) as one buffer with one write and one flush; returns the header sent.
std::expected<RecordHeader, NfcError> write_record(Stream& stream, std::uint32_t sequence, std::uint32_t opcode,
                                                   std::span<const std::uint8_t> payload,
                                                   std::span<const std::uint8_t> trailer);

// Reads a record header; a wrong magic is BadMagic.
std::expected<RecordHeader, NfcError> read_record_header(Stream& stream);

// Reads exactly `length` announced bytes; above 1048576 it is ReplyTooLarge naming `opcode`, before any read or
// allocation.
std::expected<ByteBuffer, NfcError> read_bounded_payload(Stream& stream, std::uint32_t opcode, std::uint32_t length);

// Sends one request with the client's next sequence number and returns its reply's payload. An error record for the
// request is followed by the reply, which is read and dropped; the host's error is then the result.
std::expected<ByteBuffer, NfcError> transact_record(NfcClient& client, std::uint32_t opcode,
                                                    std::span<const std::uint8_t> payload,
                                                    std::span<const std::uint8_t> trailer);

// Reads an error record's body (`length` bytes, from its header) and its text. The value is the host's error, of
// kind HostError with `context`; the error is why the error record could not be read.
std::expected<NfcError, NfcError> read_error_record(Stream& stream, std::uint32_t opcode, std::uint32_t length,
                                                    std::string context);

// The 64-bit little-endian value at `offset`; the caller has made sure the body holds it.
std::uint64_t record_u64_at(std::span<const std::uint8_t> body, std::size_t offset);

// Reads one legacy message of the expected type. Type 20 is the host's error (HostError with `context`), any other
// type UnexpectedType.
std::expected<LegacyMessage, NfcError> expect_legacy_message(Stream& stream, std::uint32_t expected,
                                                             std::string_view context);

}  // namespace quenlox
