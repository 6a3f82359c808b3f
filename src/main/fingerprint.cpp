/*
 * Runs the fingerprint command. It opens TCP to the management port, probes its certificate over
 * TLS and closes that socket, then probes the data port. Only when both succeed does it print
 * SHA-256 and SHA-1 thumbprints for each port. A failure becomes a FingerprintError whose kind
 * selects which fields message() reads, and each path fills only those fields.
 */
#include "main/fingerprint.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "main/stdout_lock.hpp"
#include "nfc/probe.hpp"
#include "transcript/transcript.hpp"
#include "transport/tcp.hpp"
#include "transport/thumbprint.hpp"
#include "transport/tls_session.hpp"

namespace quenlox {

std::string FingerprintError::message() const {
  switch (kind) {
    case Kind::Management: return fmt::format("{}: {}", addr, tls.message());
    case Kind::Data: return fmt::format("{}: {}", addr, nfc.message());
    case Kind::Stdout: return fmt::format("writing to standard output: {}", io.text());
  }
  // Reached only for a kind outside the three enumerators.
  return {};
}

std::expected<void, FingerprintError> fingerprint_command(const Fingerprint& args) {
  const std::string& host = args.host.name;
  const std::string management_addr = fmt::format("{}:{}", host, args.host.port);
  // Shared by the connect failure and the probe failure; both are reported against the management
  // address.
  auto management_error = [&](TlsError error) {
    FingerprintError failure;
    failure.kind = FingerprintError::Kind::Management;
    failure.addr = management_addr;
    failure.tls = std::move(error);
    return std::unexpected(std::move(failure));
  };

  auto socket = connect_tcp(host, args.host.port);
  if (!socket) return management_error(std::move(socket.error()));
  auto management = probe_host_certificate(*socket, host);
  socket->close();  // before the data port is contacted, whatever the probe's outcome
  if (!management) return management_error(std::move(management.error()));

  auto data = probe_data_port(host, args.nfc_port);
  if (!data) {
    FingerprintError failure;
    failure.kind = FingerprintError::Kind::Data;
    failure.addr = fmt::format("{}:{}", host, args.nfc_port);
    failure.nfc = std::move(data.error());
    return std::unexpected(std::move(failure));
  }

  // The negotiated version and suite of each port go to the transcript, under that port's number.
  Transcript transcript{args.verbose};
  transcript.negotiated(fmt::to_string(args.host.port), management->version, management->suite);
  transcript.negotiated(fmt::to_string(args.nfc_port), data->version, data->suite);

  // All four lines are formatted before the lock is taken, so the lock is held only for the
  // writes.
  const std::string lines[] = {
      fmt::format("{} sha256 {}", args.host.port, sha256_thumbprint_text(management->certificate)),
      fmt::format("{} sha1 {}", args.host.port, sha1_thumbprint_text(management->certificate)),
      fmt::format("{} sha256 {}", args.nfc_port, sha256_thumbprint_text(data->certificate)),
      fmt::format("{} sha1 {}", args.nfc_port, sha1_thumbprint_text(data->certificate)),
  };
  std::lock_guard lock(stdout_lock());
  for (const std::string& line : lines) {
    // The first failed write ends the command; lines already written stay on standard output.
    if (auto written = write_stdout(line + "\n"); !written) {
      FingerprintError failure;
      failure.kind = FingerprintError::Kind::Stdout;
      failure.io = std::move(written.error());
      return std::unexpected(std::move(failure));
    }
  }
  return {};
}

}  // namespace quenlox
