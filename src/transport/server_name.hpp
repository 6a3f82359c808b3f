#pragma once

#include <string_view>

namespace quenlox {

// What a host text is as a TLS server name. Only a DNS name is sent as server name indication.
enum class ServerNameKind { Dns, Ipv4, Ipv6, Invalid };

// The TLS client's rule for a server name: a DNS name (1 to 253 bytes; labels of 1 to 63 letters, digits, '-' or
// '_', neither starting nor ending with '-'; one final '.' allowed; the last label not all digits), else an IPv4
// literal of at most 15 bytes, else an IPv6 literal without brackets or zone; anything else is Invalid.
ServerNameKind classify_server_name(std::string_view text);

}  // namespace quenlox
