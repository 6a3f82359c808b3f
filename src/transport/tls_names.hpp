#pragma once

#include <cstdint>
#include <string>

namespace quenlox {

// The negotiated TLS version of a session; only these two are ever offered.
enum class ProtocolVersion { Tls12, Tls13 };

// A negotiated cipher suite, by its IANA code (0x1302 is TLS_AES_256_GCM_SHA384).
struct CipherSuite {
  std::uint16_t code = 0;
  friend bool operator==(CipherSuite, CipherSuite) = default;
};

// "TLSv1_2" or "TLSv1_3".
std::string protocol_version_text(ProtocolVersion version);

// The suite's name as the transcript prints it, for example "TLS13_AES_256_GCM_SHA384"; an unknown code shows as
// "Unknown(0x....)".
std::string cipher_suite_text(CipherSuite suite);

}  // namespace quenlox
