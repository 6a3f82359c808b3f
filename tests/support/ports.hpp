#pragma once

#include <cstdint>

#include "transport/socket.hpp"

namespace quenlox::testing {

// A loopback port that refuses every connection for as long as this lives: bound, never listening. No other test
// process can take it meanwhile, as it could a port just freed.
struct RefusingPort {
  Socket socket;
  std::uint16_t port = 0;
};

RefusingPort refusing_port();

}  // namespace quenlox::testing
