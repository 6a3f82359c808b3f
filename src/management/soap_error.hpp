#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "management/http.hpp"
#include "transport/tls_error.hpp"

namespace quenlox {

// The error of the management plane. Only the fields of the error's kind are filled; `call` and `element` are
// static texts (the fixed method and element names).
struct SoapError {
  enum class Kind { Tls, Http, Fault, HttpStatus, MissingElement, BadElement, NoSessionCookie };

  Kind kind = Kind::Tls;
  TlsError tls{};
  std::string_view call{};
  HttpError http{};
  std::string fault{};
  std::uint16_t status = 0;
  std::string_view element{};
  std::string value{};
  std::string reason{};

  static SoapError from_tls(TlsError error);
  static SoapError from_http(std::string_view call, HttpError error);
  static SoapError from_fault(std::string_view call, std::string fault);
  static SoapError http_status(std::string_view call, std::uint16_t status);
  static SoapError missing_element(std::string_view call, std::string_view element);
  static SoapError bad_element(std::string_view element, std::string value, std::string reason);
  static SoapError no_session_cookie();

  std::string message() const;
};

}  // namespace quenlox
