#pragma once

#include <string>
#include <string_view>

#include "management/http.hpp"
#include "management/soap_error.hpp"
#include "management/xml.hpp"

namespace quenlox {

// The HTTP body of every call: the XML declaration and the SOAP 1.1 envelope around the method element, with no
// white space between the pieces; `inner` is placed unchanged (its values are already escaped).
std::string soap_envelope(std::string_view call, std::string_view inner);

// "<_this type="TYPE">VALUE</_this>", the type a fixed word written as it is, the value escaped.
std::string this_element(std::string_view type, std::string_view value);

// Every value placed in a request body: < > & ' " and CR become references, all else is copied.
std::string escape_value(std::string_view text);

}  // namespace quenlox
