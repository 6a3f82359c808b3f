#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/digest.hpp"
#include "transport/tls_error.hpp"

namespace quenlox {

// How the certificate of a TLS peer is judged.
struct TrustMode {
  enum class Kind {
    SystemStore,  // the system's trust anchors, loaded when the client is built
    Bundle,       // `certificates`: DER certificates of a PEM bundle, in file order
    Pin,          // `thumbprint`: exactly the certificate with this digest; no chain, name or expiry check
  };
  Kind kind = Kind::SystemStore;
  std::vector<std::vector<std::uint8_t>> certificates;
  Thumbprint thumbprint;

  static TrustMode system_store();
  static TrustMode bundle(std::vector<std::vector<std::uint8_t>> certificates);
  static TrustMode pin(Thumbprint thumbprint);
};

// The tool's own server-certificate check for pinned and probing sessions. It records every end-entity certificate
// presented to it; handshake signatures are still checked by the TLS library with the offered schemes, so the host
// must prove that it holds the certificate's key.
class Verifier {
 public:
  explicit Verifier(std::optional<Thumbprint> pin) : pin_(std::move(pin)) {}

  const std::optional<Thumbprint>& pin() const { return pin_; }

  // Records the certificate (under the lock, before any comparison), then accepts it when there is no pin or when
  // its digest under the pin's algorithm equals the pin.
  bool check_server_certificate(std::span<const std::uint8_t> end_entity);

  // A copy of the end-entity certificate presented last, if any.
  std::optional<std::vector<std::uint8_t>> presented() const;

  // With a pin and a recorded certificate that does not match it: hex_colon of that certificate's digest under the
  // pin's algorithm. Nothing otherwise. Holds the lock while it digests and compares.
  std::optional<std::string> presented_mismatch() const;

  // The handshake signature schemes offered, in order of preference.
  static std::span<const std::string_view> supported_schemes();

  std::string debug_text() const;

 private:
  std::optional<Thumbprint> pin_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::uint8_t>> presented_;
};

// The TLS library's client configuration with its resumption cache (opaque outside the transport).
struct TlsConfig;

// A ready client configuration for one trust mode; any number of sessions are opened from one, sharing its
// resumption cache of up to 256 server names.
struct TlsClient {
  std::shared_ptr<TlsConfig> config;
  std::shared_ptr<Verifier> verifier;  // the installed Verifier, for Pin only
};

// TLS 1.3 and 1.2 only, the fixed suites, groups and signature schemes, no client certificate, no ALPN, no early
// data. Fails with NoTrustAnchor when SystemStore or Bundle yields no usable anchor, or Config.
std::expected<TlsClient, TlsError> build_tls_client(const TrustMode& trust);

}  // namespace quenlox
