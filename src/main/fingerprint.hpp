#pragma once

#include <expected>
#include <string>

#include "cli/cli.hpp"
#include "nfc/nfc_error.hpp"
#include "transport/io_error.hpp"
#include "transport/tls_error.hpp"

namespace quenlox {

// Why `fingerprint` failed: a port that did not answer (behind its address) or standard output.
struct FingerprintError {
  enum class Kind {
    Management,  // addr, tls
    Data,        // addr, nfc
    Stdout,      // io
  };

  Kind kind = Kind::Stdout;
  std::string addr;  // host name as given, ":", port; never bracketed
  TlsError tls;
  NfcError nfc;
  IoError io;

  std::string message() const;
};

// Probes the management port, then the data port, and prints two thumbprint lines for each.
std::expected<void, FingerprintError> fingerprint_command(const Fingerprint& args);

}  // namespace quenlox
