#include "management/soap.hpp"

#include <fmt/format.h>

namespace quenlox {

std::string soap_envelope(std::string_view call, std::string_view inner) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soapenv:Body><{0} xmlns=\"urn:vim25\">{1}</{0}></soapenv:Body></soapenv:Envelope>",
      call, inner);
}

std::string this_element(std::string_view type, std::string_view value) {
  return fmt::format("<_this type=\"{}\">{}</_this>", type, escape_value(value));
}

std::string escape_value(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '\'': escaped += "&apos;"; break;
      case '"': escaped += "&quot;"; break;
      case '\r': escaped += "&#13;"; break;
      default: escaped += c; break;
    }
  }
  return escaped;
}

}  // namespace quenlox
