#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "transport/digest.hpp"
#include "transport/io_error.hpp"

namespace quenlox {

// Every failure of the secure transport. Only the fields of the error's kind are filled.
struct TlsError {
  enum class Kind {
    Connect,             // error: resolving or connecting
    Handshake,           // error: met while the handshake ran
    ThumbprintMismatch,  // expected, presented
    Incomplete,          // what
    InvalidHostName,     // nothing
    BadThumbprint,       // text, name, digits
    NoTrustAnchor,       // reason
    Config,              // library_error
  };

  Kind kind = Kind::Config;
  IoError error;
  Thumbprint expected;
  std::string presented;  // hex_colon of the presented certificate's digest under the pin's algorithm
  std::string_view what;  // static: "a protocol version", "a cipher suite" or "a certificate"
  std::string text;       // the thumbprint text exactly as given, colons included
  std::string_view name;  // "sha1" or "sha256"
  std::size_t digits = 0;
  std::string reason;
  std::string library_error;  // the TLS library's own text of a rejected configuration or session

  static TlsError connect(IoError error);
  static TlsError handshake(IoError error);
  static TlsError thumbprint_mismatch(Thumbprint expected, std::string presented);
  static TlsError incomplete(std::string_view what);
  static TlsError invalid_host_name();
  static TlsError bad_thumbprint(std::string text, std::string_view name, std::size_t digits);
  static TlsError no_trust_anchor(std::string reason);
  static TlsError config(std::string library_error);

  // The one-line text, without a full stop or newline.
  std::string message() const;
};

}  // namespace quenlox
