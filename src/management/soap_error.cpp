/*
 * Each factory fills only its kind's fields with designated initialisers and leaves the rest at
 * their defaults. message turns the error into one line. Every kind that stores a call is prefixed
 * with it, and a TLS error passes through as its own message.
 */
#include "management/soap_error.hpp"

#include <fmt/format.h>

#include "transport/text.hpp"

namespace quenlox {

SoapError SoapError::from_tls(TlsError error) { return {.kind = Kind::Tls, .tls = std::move(error)}; }

SoapError SoapError::from_http(std::string_view call, HttpError error) {
  return {.kind = Kind::Http, .call = call, .http = std::move(error)};
}

SoapError SoapError::from_fault(std::string_view call, std::string fault) {
  return {.kind = Kind::Fault, .call = call, .fault = std::move(fault)};
}

SoapError SoapError::http_status(std::string_view call, std::uint16_t status) {
  return {.kind = Kind::HttpStatus, .call = call, .status = status};
}

SoapError SoapError::missing_element(std::string_view call, std::string_view element) {
  return {.kind = Kind::MissingElement, .call = call, .element = element};
}

SoapError SoapError::bad_element(std::string_view element, std::string value, std::string reason) {
  // No call is stored for this kind; message writes NfcGetVmFiles as the call instead.
  return {.kind = Kind::BadElement, .element = element, .value = std::move(value), .reason = std::move(reason)};
}

SoapError SoapError::no_session_cookie() { return {.kind = Kind::NoSessionCookie}; }

std::string SoapError::message() const {
  switch (kind) {
    case Kind::Tls: return tls.message();
    case Kind::Http: return fmt::format("{}: {}", call, http.message());
    case Kind::Fault: return fmt::format("{}: the host answered: {}", call, quoted_bare(fault));
    case Kind::HttpStatus: return fmt::format("{}: the host answered with HTTP status {}", call, status);
    case Kind::MissingElement: return fmt::format("{}: the reply has no {} element", call, element);
    case Kind::BadElement:
      // The element's raw value is shown quoted, then the parser's reason.
      return fmt::format("NfcGetVmFiles: the {} element holds {}, {}", element, quoted(value), reason);
    case Kind::NoSessionCookie: return "Login: the host set no session cookie";
  }
  // Reached only when kind holds a value outside the enumerators, which gives an empty message.
  return {};
}

}  // namespace quenlox
