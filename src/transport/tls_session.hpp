#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/socket.hpp"
#include "transport/stream.hpp"
#include "transport/tls_client.hpp"
#include "transport/tls_error.hpp"
#include "transport/tls_names.hpp"

namespace quenlox {

enum class ReadAhead;

// The client side of one established TLS session over a socket it does not own, and the blocking stream of the
// data and management planes over it. Dropping it frees the session state without sending anything: no
// close_notify ever leaves the tool.
class TlsSession final : public Stream {
 public:
  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  ~TlsSession();

  // Reads decrypted application bytes: 0 once the host sent close_notify; the socket's end without one is an
  // UnexpectedEof error ("unexpected end of file"); a socket time-out reads as "timed out".
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer);
  // Encrypts and sends every byte.
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override { return read(buffer); }
  // Every write is sent at once, so nothing is ever pending.
  std::expected<void, IoError> flush() override { return {}; }

  // From now on every wait of the session watches `cut` in place of the one its socket came with.
  void watch(Cut cut);

  struct State;

 private:
  explicit TlsSession(std::unique_ptr<State> state);
  friend std::expected<TlsSession, TlsError> tls_handshake(const TlsClient&, const Socket&, std::string_view,
                                                           ReadAhead);
  friend std::expected<std::pair<ProtocolVersion, CipherSuite>, TlsError> negotiated_parameters(const TlsSession&);
  friend std::expected<std::vector<std::uint8_t>, TlsError> peer_certificate(const TlsSession&);

  std::unique_ptr<State> state_;
};

// Runs the client handshake on a connected socket. The host text is the server name: a DNS name (sent as server
// name indication) or an IP address literal (not sent); anything else is InvalidHostName before a byte is sent.
// A pinned client whose Verifier saw a certificate that does not match fails with ThumbprintMismatch; every other
// failure is Handshake (or Config when no session can be made).
//
// ReadAhead::On lets the session read from the socket past the record it needs, in large pieces: far fewer system
// calls on a bulk stream, but only for the last layer on a socket, since bytes read ahead belong to the session.
enum class ReadAhead { Off, On };

std::expected<TlsSession, TlsError> tls_handshake(const TlsClient& client, const Socket& socket,
                                                  std::string_view host, ReadAhead read_ahead = ReadAhead::Off);

// What a ReadAhead::On session receives at most in one system call: some thirty records, so that a host sending
// faster than the session decrypts costs few receives.
inline constexpr std::size_t kReadAheadBufferBytes = 512 * 1024;

// The negotiated version and suite, or Incomplete.
std::expected<std::pair<ProtocolVersion, CipherSuite>, TlsError> negotiated_parameters(const TlsSession& session);

// A copy of the end-entity certificate the host presented, or Incomplete "a certificate".
std::expected<std::vector<std::uint8_t>, TlsError> peer_certificate(const TlsSession& session);

// What an accept-any handshake found.
struct PresentedCertificate {
  std::vector<std::uint8_t> certificate;
  ProtocolVersion version = ProtocolVersion::Tls13;
  CipherSuite suite;
};

// A handshake that accepts any certificate (handshake signatures still checked), for thumbprint probes. No
// application data is exchanged; the caller closes the socket.
std::expected<PresentedCertificate, TlsError> probe_host_certificate(const Socket& socket, std::string_view host);

}  // namespace quenlox
