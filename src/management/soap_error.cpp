#include "management/soap_error.hpp"

#include <fmt/format.h>

#include "transport/text.hpp"

namespace quenlox {

SoapError SoapError::from_tls(TlsError error) {
  SoapError e;
  e.kind = Kind::Tls;
  e.tls = std::move(error);
  return e;
}

SoapError SoapError::from_http(std::string_view call, HttpError error) {
  SoapError e;
  e.kind = Kind::Http;
  e.call = call;
  e.http = std::move(error);
  return e;
}

SoapError SoapError::from_fault(std::string_view call, std::string fault) {
  SoapError e;
  e.kind = Kind::Fault;
  e.call = call;
  e.fault = std::move(fault);
  return e;
}

SoapError SoapError::http_status(std::string_view call, std::uint16_t status) {
  SoapError e;
  e.kind = Kind::HttpStatus;
  e.call = call;
  e.status = status;
  return e;
}

SoapError SoapError::missing_element(std::string_view call, std::string_view element) {
  SoapError e;
  e.kind = Kind::MissingElement;
  e.call = call;
  e.element = element;
  return e;
}

SoapError SoapError::bad_element(std::string_view element, std::string value, std::string reason) {
  SoapError e;
  e.kind = Kind::BadElement;
  e.element = element;
  e.value = std::move(value);
  e.reason = std::move(reason);
  return e;
}

SoapError SoapError::no_session_cookie() {
  SoapError e;
  e.kind = Kind::NoSessionCookie;
  return e;
}

std::string SoapError::message() const {
  switch (kind) {
    case Kind::Tls: return tls.message();
    case Kind::Http: return fmt::format("{}: {}", call, http.message());
    case Kind::Fault: return fmt::format("{}: the host answered: {}", call, fault);
    case Kind::HttpStatus: return fmt::format("{}: the host answered with HTTP status {}", call, status);
    case Kind::MissingElement: return fmt::format("{}: the reply has no {} element", call, element);
    case Kind::BadElement:
      return fmt::format("NfcGetVmFiles: the {} element holds {}, {}", element, quoted(value), reason);
    case Kind::NoSessionCookie: return "Login: the host set no session cookie";
  }
  return {};
}

}  // namespace quenlox
