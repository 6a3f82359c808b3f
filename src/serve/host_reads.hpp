#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "nfc/reads.hpp"

namespace quenlox {

// The two data-plane calls the serve loop makes, so that a scripted host can stand in for the NFC connection.
class HostReads {
 public:
  virtual ~HostReads() = default;
  virtual std::expected<ReadRequest, NfcError> send_read_request(std::uint64_t handle, std::uint64_t offset,
                                                                 std::uint32_t length, std::uint32_t compression) = 0;
  virtual std::expected<Chunk, NfcError> receive_read_reply(std::span<const ReadRequest> in_flight,
                                                            const ChunkDestination* destination) = 0;
};

// The host reads of an open data-plane connection.
class NfcHostReads final : public HostReads {
 public:
  explicit NfcHostReads(NfcClient& client) : client_(client) {}

  std::expected<ReadRequest, NfcError> send_read_request(std::uint64_t handle, std::uint64_t offset,
                                                         std::uint32_t length, std::uint32_t compression) override {
    return quenlox::send_read_request(client_, handle, offset, length, compression);
  }
  std::expected<Chunk, NfcError> receive_read_reply(std::span<const ReadRequest> in_flight,
                                                    const ChunkDestination* destination) override {
    return quenlox::receive_read_reply(client_, in_flight, destination);
  }

 private:
  NfcClient& client_;
};

}  // namespace quenlox
