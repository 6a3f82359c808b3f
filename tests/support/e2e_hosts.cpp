/*
 * Starts the NFC host and the vim25 endpoint in the test process, hands the vim25 ticket the NFC
 * host's port, SHA-1 thumbprint and session ticket, and builds from both the quenlox command line
 * and summaries of what each host saw. The free functions script NBD negotiation bytes with the
 * big-endian helpers from nbd_streams.
 */
#include "support/e2e_hosts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/certs.hpp"
#include "support/process.hpp"

namespace quenlox::testing {

namespace {

const Bytes ihaveopt = {'I', 'H', 'A', 'V', 'E', 'O', 'P', 'T'};

Bytes option(std::uint32_t number) { return concat({ihaveopt, be_bytes(number, 4), be_bytes(0, 4)}); }

Bytes greeting() { return concat({{'N', 'B', 'D', 'M', 'A', 'G', 'I', 'C'}, ihaveopt, be_bytes(3, 2)}); }

}  // namespace

// The NFC host must start first: its port, certificate thumbprint and ticket are copied into the
// vim25 config before that endpoint starts.
E2eHosts E2eHosts::start(NfcHostConfig nfc_config, VimHostConfig vim_config) {
  E2eHosts hosts;
  auto nfc = NfcHost::start(std::move(nfc_config));
  if (!nfc) {
    ADD_FAILURE() << "NFC host: " << nfc.error();
    std::abort();
  }
  hosts.nfc = std::move(*nfc);
  vim_config.ticket.port = std::to_string(hosts.nfc->port());
  vim_config.ticket.ssl_thumbprint = hosts.nfc->sha1_thumbprint();
  vim_config.ticket.session_id = hosts.nfc->config().ticket;
  auto vim = VimHost::start(std::move(vim_config));
  if (!vim) {
    ADD_FAILURE() << "vim25 endpoint: " << vim.error();
    std::abort();
  }
  hosts.vim = std::move(*vim);
  return hosts;
}

std::vector<std::string> E2eHosts::serve_args(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {quenlox_binary(),
                                   "serve",
                                   "--host",
                                   "127.0.0.1:" + std::to_string(vim->port()),
                                   "--user",
                                   vim->config().user,
                                   "--vm-id",
                                   vim->config().vm_id,
                                   "--disk",
                                   nfc->config().disk_path};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> E2eHosts::pin() const { return {"--thumbprint", "sha256:" + vim->sha256_thumbprint()}; }

std::string E2eHosts::vim_certificate_pem() const {
  const std::vector<std::uint8_t>& der = vim->certificate_der();
  const unsigned char* at = der.data();
  // d2i_X509 advances `at`; a parse failure leaves cert null and aborts below.
  X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  BIO* bio = BIO_new(BIO_s_mem());
  if (!cert || bio == nullptr || PEM_write_bio_X509(bio, cert.get()) != 1) std::abort();
  char* data = nullptr;
  // The memory BIO still owns `data`, so it is copied into `pem` before the BIO is freed.
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::vector<std::string> E2eHosts::vim_methods() const {
  std::vector<std::string> methods;
  for (const VimRequest& request : vim->requests()) methods.push_back(request.method);
  return methods;
}

std::vector<std::string> E2eHosts::disk_events() const {
  std::vector<std::string> found;
  for (const std::string& event : nfc->events()) {
    if (event.starts_with("open path=")) {
      // Cutting at " seq=" drops the record dialect's sequence, so a record open reads the same as
      // a legacy "open path=..." event.
      found.push_back(event.substr(0, event.find(" seq=")));
    } else if (event == "close" || event == "end" || event.starts_with("record opcode=5 ") ||
               event.starts_with("record opcode=3 ")) {
      // Record opcode 5 is the close and opcode 3 the end, as transact maps them, so both dialects
      // yield the same words.
      found.push_back(event == "close" || event.starts_with("record opcode=5 ") ? "close" : "end");
    }
  }
  return found;
}

Bytes nbd_export_name_client(std::initializer_list<Bytes> requests) {
  // A 32-bit client flags word of 3, then the option header for option 1 with an empty payload.
  Bytes out = concat({be_bytes(3, 4), option(1)});
  for (const Bytes& request : requests) out.insert(out.end(), request.begin(), request.end());
  return out;
}

Bytes nbd_export_name_server(std::uint64_t size) { return concat({greeting(), be_bytes(size, 8), be_bytes(3, 2)}); }

Bytes nbd_abort_client() { return concat({be_bytes(3, 4), option(2)}); }

Bytes nbd_abort_server() {
  // The answer follows the greeting with an 8-byte magic, echoes option 2, then a 32-bit word of 1
  // and a zero payload length.
  return concat({greeting(), be_bytes(0x0003e889045565a9, 8), be_bytes(2, 4), be_bytes(1, 4), be_bytes(0, 4)});
}

}  // namespace quenlox::testing
