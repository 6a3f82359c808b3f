// receive_read_reply over arbitrary host bytes, in both dialects, until the host's bytes run out or a reply fails.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host_bytes.hpp"
#include "nfc/reads.hpp"

using quenlox::fuzzing::HostBytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlox;
  if (size < 2) return 0;
  const bool legacy = (data[0] & 1) != 0;
  const std::size_t piece = 1 + data[1];
  NfcClient client;
  client.legacy = legacy;
  client.tls = std::make_unique<HostBytes>(std::span(data + 2, size - 2), piece);

  std::vector<ReadRequest> in_flight;
  if (legacy) {
    // The one read of a legacy host: 512 bytes at offset 0, or a whole 1 MiB block further on.
    in_flight.push_back({(data[0] & 2) != 0 ? 1048576u : 0u, {46, 0, 0}, (data[0] & 2) != 0 ? 1048576u : 512u});
  } else {
    const std::size_t count = 1 + ((data[0] >> 1) & 3);
    for (std::size_t i = 0; i < count; ++i) {
      in_flight.push_back({i * 1048576, {7, 44, static_cast<std::uint32_t>(4 + i)}, 1048576});
    }
  }
  for (int replies = 0; replies < 64; ++replies) {
    auto chunk = receive_read_reply(client, in_flight);
    if (!chunk) {
      (void)chunk.error().message();
      break;
    }
    if (chunk->index >= in_flight.size() || chunk->data.size() > 1048576) std::abort();
  }
  return 0;
}
