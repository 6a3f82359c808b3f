#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "transport/socket.hpp"
#include "transport/tls_error.hpp"

namespace quenlox {

// The time-outs of a connection; tests shorten them, the tool always uses these defaults.
struct TcpTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds io{60'000};
};

// Connects to a host (a DNS name or an IP address literal) and port: each resolved address in resolver order, once,
// with a 10-second connect time-out; the connected socket gets 60-second receive and send time-outs, which each of
// its reads and writes keeps as a deadline. The cut ends a name lookup or a connect under way and every later wait of
// the socket.
// Every failure is TlsError Connect.
std::expected<Socket, TlsError> connect_tcp(std::string_view host, std::uint16_t port,
                                            const TcpTimeouts& timeouts = {}, Cut cut = {});

// One resolved socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// An address literal gives itself without a resolver query; otherwise getaddrinfo's stream addresses in its order,
// in the resolver's own time. With a cut, the wait for the query ends when the cut is set (ECANCELED), and a cut set
// already starts none.
std::expected<std::vector<SocketAddress>, IoError> resolve_host(std::string_view host, std::uint16_t port,
                                                                Cut cut = {});

// Tries the addresses in order; the first that connects wins, else the last error (or "the name resolves to no
// address" for an empty list).
std::expected<Socket, TlsError> connect_addresses(const std::vector<SocketAddress>& addresses,
                                                  const TcpTimeouts& timeouts, Cut cut = {});

}  // namespace quenlox
