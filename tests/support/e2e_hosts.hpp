#pragma once

// The NFC test host and the vim25 endpoint in this process, wired together as the test_host program wires them
// (the ticket names the data port, its certificate and its session), for tests that run the quenlox binary against
// both and then look at what the hosts saw. Also the bytes of a scripted NBD client for such runs.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/nbd_streams.hpp"
#include "support/nfc_host.hpp"
#include "support/vim_host.hpp"

namespace quenlox::testing {

struct E2eHosts {
  std::unique_ptr<NfcHost> nfc;
  std::unique_ptr<VimHost> vim;

  // Starts both (the test fails and aborts if either cannot start).
  static E2eHosts start(NfcHostConfig nfc_config = {}, VimHostConfig vim_config = {});

  // The quenlox serve command line for these hosts (binary first: management port, user, VM and the host's disk
  // path), followed by `extra`, which holds the trust options when they matter.
  std::vector<std::string> serve_args(const std::vector<std::string>& extra = {}) const;
  // `--thumbprint sha256:...` of the vim25 endpoint's certificate.
  std::vector<std::string> pin() const;
  // The vim25 endpoint's certificate (made at its start, for localhost and 127.0.0.1) as PEM.
  std::string vim_certificate_pem() const;

  // The vim25 methods called so far, in order.
  std::vector<std::string> vim_methods() const;
  // The NFC host's events that name a file operation: "open ...", "close", "end" (both dialects alike), in order.
  std::vector<std::string> disk_events() const;
};

// What an NBD client writes: flags with NBD_FLAG_C_FIXED_NEWSTYLE and NBD_FLAG_C_NO_ZEROES, NBD_OPT_EXPORT_NAME,
// then the given requests.
Bytes nbd_export_name_client(std::initializer_list<Bytes> requests);
// The server's bytes up to the transmission phase for that client: greeting and the 10-byte export reply.
Bytes nbd_export_name_server(std::uint64_t size);
// A client that aborts the negotiation, and the server's answer to it.
Bytes nbd_abort_client();
Bytes nbd_abort_server();

}  // namespace quenlox::testing
