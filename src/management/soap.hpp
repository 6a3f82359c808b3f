#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "management/http.hpp"
#include "management/soap_error.hpp"
#include "management/xml.hpp"
#include "transcript/transcript.hpp"
#include "transport/secret.hpp"
#include "transport/tls_client.hpp"
#include "transport/wait.hpp"

namespace quenlox {

// The HTTP body of every call: the XML declaration and the SOAP 1.1 envelope around the method element, with no
// white space between the pieces; `inner` is placed unchanged (its values are already escaped). Secret, since the
// Login body carries the password.
SecretText soap_envelope(std::string_view call, std::string_view inner);

// "<_this type="TYPE">VALUE</_this>", the type a fixed word written as it is, the value escaped.
std::string this_element(std::string_view type, std::string_view value);

// Every value placed in a request body: < > & ' " and CR become references, all else is copied. Secret, since one
// of the values is the password.
SecretText escape_value(std::string_view text);

// One call on a TCP connection and TLS session of its own, both closed before it returns. A reply read in full
// writes its timing line (from before the connect) whatever it holds; a "faultstring" in it is a Fault whatever the
// status, then any status but 200 is HttpStatus. `call` is one of the fixed method names (static text). A cut set
// before the request goes out keeps it from going; one set during the call ends its waits. Once the request has gone
// out in full, the waits for the answer watch `answer_cut` instead, when one is given: for a call whose answer names
// what the host has made, which only that answer lets the caller undo. `head`, when given, gets the answer's status
// and headers once they have come, even when the rest of it then fails.
std::expected<HttpResponse, SoapError> soap_call(std::string_view host, std::uint16_t port, const TlsClient& client,
                                                 std::optional<std::string_view> cookie, std::string_view call,
                                                 std::string_view inner, const Transcript& transcript, Cut cut = {},
                                                 std::optional<Cut> answer_cut = std::nullopt,
                                                 HttpResponse* head = nullptr);

}  // namespace quenlox
