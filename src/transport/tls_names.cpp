/*
 * Maps a negotiated TLS version and a cipher suite code to the names the transcript prints.
 */
#include "transport/tls_names.hpp"

#include <fmt/format.h>

namespace quenlox {

std::string protocol_version_text(ProtocolVersion version) {
  // Any value other than Tls13 prints as TLSv1_2.
  return version == ProtocolVersion::Tls13 ? "TLSv1_3" : "TLSv1_2";
}

std::string cipher_suite_text(CipherSuite suite) {
  switch (suite.code) {
    case 0x1302: return "TLS13_AES_256_GCM_SHA384";
    case 0x1301: return "TLS13_AES_128_GCM_SHA256";
    case 0x1303: return "TLS13_CHACHA20_POLY1305_SHA256";
    case 0xc02c: return "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
    case 0xc02b: return "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    case 0xcca9: return "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256";
    case 0xc030: return "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    case 0xc02f: return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    case 0xcca8: return "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    // The width of six in #06x counts the 0x prefix, so code 0x5 shows as Unknown(0x0005).
    default: return fmt::format("Unknown({:#06x})", suite.code);
  }
}

}  // namespace quenlox
