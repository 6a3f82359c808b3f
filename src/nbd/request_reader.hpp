#pragma once

#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "nbd/channel.hpp"
#include "nbd/client_io.hpp"
#include "nbd/nbd_error.hpp"

namespace quenlox {

// One parsed transmission request, fields in wire order.
struct NbdRequest {
  std::uint16_t flags = 0;
  std::uint16_t type = 0;
  std::uint64_t handle = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

namespace nbd {
inline constexpr std::uint32_t request_magic = 0x25609513;
inline constexpr std::size_t request_size = 28;

inline constexpr std::uint16_t cmd_read = 0;
inline constexpr std::uint16_t cmd_write = 1;
inline constexpr std::uint16_t cmd_disc = 2;
inline constexpr std::uint16_t cmd_flush = 3;
inline constexpr std::uint16_t cmd_trim = 4;
inline constexpr std::uint16_t cmd_cache = 5;
inline constexpr std::uint16_t cmd_write_zeroes = 6;
}  // namespace nbd

// A request, or the reader's error, which is always the last entry of its batch.
using RequestEntry = std::variant<NbdRequest, NbdError>;
// Never empty; ends with an error or a DISC after which nothing more is sent.
using RequestBatch = std::vector<RequestEntry>;
using RequestChannel = Channel<RequestBatch>;

// The body of the request-reader thread: parses requests from the client and sends them in batches until a DISC, an
// error, or a send that fails because the receiving end is gone.
void request_reader(ClientReader input, RequestChannel::Sender sender);

// Starts request_reader on a thread of its own and detaches it; the error when no thread can be started.
std::expected<void, IoError> start_request_reader(ClientReader input, RequestChannel::Sender sender);

}  // namespace quenlox
