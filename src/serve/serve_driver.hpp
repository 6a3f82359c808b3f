#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cli/value_parsers.hpp"
#include "nbd/client_io.hpp"
#include "serve/serve_error.hpp"
#include "serve/stop_request.hpp"
#include "transport/secret.hpp"
#include "transport/stream.hpp"
#include "transport/tls_client.hpp"

namespace quenlox {

// The settings of one serve run. The password is never part of it.
struct ServeConfig {
  std::string host;
  std::string user;
  std::string vm_id;
  std::string disk;
  TrustMode trust;
  std::size_t depth = 16;
  std::uint16_t port = 443;
  Transport transport = Transport::Nfcssl;
  bool verbose = false;
  Compression compression = Compression::Skipz;
};

// One serve run: login, ticket, data plane, disk, NBD negotiation, the serve loop, then the shutdown of both planes
// in order. `input` and `output` are the NBD client's side (standard input and the locked standard output). The
// password is wiped as soon as the Login has been answered or has failed. Once `stop` is requested, nothing more
// reaches the client, every wait on the host is cut (a Login cut before its request has gone out leaves no session;
// the answer to one that has gone out is still waited for a few seconds, since it names the session the host made),
// the data plane is abandoned unless its end has begun (the close, or the end of the session, which then have 3
// seconds from the stop), the session, if any, is logged out within 10 seconds of the stop (a Logout already under
// way included), and the run ends Interrupted.
std::expected<void, ServeError> run_serve(const ServeConfig& config, SecretText password, ClientReader input,
                                          Stream& output, StopRequest& stop);

}  // namespace quenlox
