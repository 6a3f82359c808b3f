/*
 * Builds TlsError values and renders each as one line. Every factory starts from a default
 * TlsError and fills in the kind plus only the fields that message reads for that kind, so the
 * other fields stay empty.
 */
#include "transport/tls_error.hpp"

#include <fmt/format.h>

#include "transport/text.hpp"

namespace quenlox {

TlsError TlsError::connect(IoError error) {
  TlsError out;
  out.kind = Kind::Connect;
  out.error = std::move(error);
  return out;
}

TlsError TlsError::handshake(IoError error) {
  TlsError out;
  out.kind = Kind::Handshake;
  out.error = std::move(error);
  return out;
}

TlsError TlsError::thumbprint_mismatch(Thumbprint expected, std::string presented) {
  TlsError out;
  out.kind = Kind::ThumbprintMismatch;
  out.expected = std::move(expected);
  out.presented = std::move(presented);
  return out;
}

TlsError TlsError::incomplete(std::string_view what) {
  TlsError out;
  out.kind = Kind::Incomplete;
  // what is a string_view, so the text it points to must outlive the error; the header limits it
  // to static literals.
  out.what = what;
  return out;
}

TlsError TlsError::invalid_host_name() {
  TlsError out;
  out.kind = Kind::InvalidHostName;
  return out;
}

TlsError TlsError::bad_thumbprint(std::string text, std::string_view name, std::size_t digits) {
  TlsError out;
  out.kind = Kind::BadThumbprint;
  out.text = std::move(text);
  out.name = name;
  out.digits = digits;
  return out;
}

TlsError TlsError::no_trust_anchor(std::string reason) {
  TlsError out;
  out.kind = Kind::NoTrustAnchor;
  out.reason = std::move(reason);
  return out;
}

TlsError TlsError::config(std::string library_error) {
  TlsError out;
  out.kind = Kind::Config;
  out.library_error = std::move(library_error);
  return out;
}

std::string TlsError::message() const {
  switch (kind) {
    case Kind::Connect: return fmt::format("could not connect: {}", io_error_text(error));
    case Kind::Handshake: return fmt::format("tls handshake failed: {}", io_error_text(error));
    case Kind::ThumbprintMismatch:
      // The expected pin is printed through thumbprint_text, while presented is already hex_colon
      // text.
      return fmt::format("certificate thumbprint mismatch: expected {}, the host presented {}",
                         thumbprint_text(expected), presented);
    case Kind::Incomplete: return fmt::format("the tls handshake ended without {}", what);
    // The library's rejection of a server name carries nothing but this text.
    case Kind::InvalidHostName: return "invalid host name: invalid dns name";
    case Kind::BadThumbprint:
      // The given text goes through quoted, so any control characters in it appear as escapes and
      // are never written raw: "zz" with sha256 and 64 reads "zz" is not a sha256 thumbprint of 64
      // hex digits.
      return fmt::format("{} is not a {} thumbprint of {} hex digits", quoted(text), name, digits);
    case Kind::NoTrustAnchor: return fmt::format("no trust anchor: {}", reason);
    case Kind::Config: return fmt::format("tls configuration rejected: {}", library_error);
  }
  // This is reached only for a kind value outside the enumerators, and it gives an empty message.
  return {};
}

}  // namespace quenlox
