/*
 * Builds SOAP request bodies and runs each call on a connection of its own. soap_call times
 * exchange, which connects, does the TLS handshake, writes the whole request and reads one reply.
 * soap_call then logs the timing and turns a fault or a status other than 200 into an error.
 * Values that may hold the password go through SecretText, from escape_value to soap_envelope and
 * then to build_soap_request.
 */
#include "management/soap.hpp"

#include <chrono>

#include <fmt/format.h>

#include "transport/tcp.hpp"
#include "transport/text.hpp"
#include "transport/tls_session.hpp"

namespace quenlox {

SecretText soap_envelope(std::string_view call, std::string_view inner) {
  // Pieces appended to a buffer sized once: a formatting library's own buffers would keep the password unwiped.
  constexpr std::string_view head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><";
  constexpr std::string_view namespace_attribute = " xmlns=\"urn:vim25\">";
  constexpr std::string_view tail = "></soapenv:Body></soapenv:Envelope>";
  SecretText envelope;
  // The exact total: call appears twice (open and close tag) and 2 is for "</", so the appends
  // below never grow the buffer. For "Login", the names add 10 bytes.
  envelope.reserve(head.size() + 2 * call.size() + namespace_attribute.size() + inner.size() + 2 + tail.size());
  envelope += head;
  envelope += call;
  envelope += namespace_attribute;
  envelope += inner;
  envelope += "</";
  envelope += call;
  envelope += tail;
  return envelope;
}

std::string this_element(std::string_view type, std::string_view value) {
  return fmt::format("<_this type=\"{}\">{}</_this>", type, escape_value(value).view());
}

SecretText escape_value(std::string_view text) {
  SecretText escaped;
  escaped.reserve(text.size());
  // "a<b" gives "a&lt;b". CR becomes a reference because an XML reader turns a literal CR into LF;
  // LF and tab are copied as they are.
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

namespace {

// Everything between the connect and the whole reply; the socket and session are closed by the caller's scope.
std::expected<HttpResponse, SoapError> exchange(std::string_view host, std::uint16_t port, const TlsClient& client,
                                                std::optional<std::string_view> cookie, std::string_view call,
                                                std::string_view inner, Cut cut, std::optional<Cut> answer_cut,
                                                HttpResponse* head) {
  // A cut already set before the connect is reported as a TLS connect error, not as an HTTP one.
  if (cut.is_set()) return std::unexpected(SoapError::from_tls(TlsError::connect(cut_error())));
  auto socket = connect_tcp(host, port, {}, cut);
  if (!socket) return std::unexpected(SoapError::from_tls(std::move(socket.error())));
  auto session = tls_handshake(client, *socket, host);
  if (!session) return std::unexpected(SoapError::from_tls(std::move(session.error())));
  Stream& stream = *session;
  SecretBytes request = build_soap_request(host, port, cookie, soap_envelope(call, inner).view());
  // A stop during the connect or the handshake need not have cut a wait: the request must not go out then.
  if (cut.is_set()) return std::unexpected(SoapError::from_http(call, HttpError::from_io(cut_error())));
  auto sent = stream.write_all(request);
  // Flush only after the whole request was written.
  if (sent) sent = stream.flush();
  if (!sent) return std::unexpected(SoapError::from_http(call, HttpError::from_io(std::move(sent.error()))));
  // The answer cut replaces the cut only once the request is out in full; before that the cut
  // governs.
  if (answer_cut) session->watch(*answer_cut);
  auto response = read_http_response(stream, head);
  if (!response) return std::unexpected(SoapError::from_http(call, std::move(response.error())));
  // The session is dropped here, then the socket closed: no closing alert, one request per connection.
  return std::move(*response);
}

}  // namespace

std::expected<HttpResponse, SoapError> soap_call(std::string_view host, std::uint16_t port, const TlsClient& client,
                                                 std::optional<std::string_view> cookie, std::string_view call,
                                                 std::string_view inner, const Transcript& transcript, Cut cut,
                                                 std::optional<Cut> answer_cut, HttpResponse* head) {
  // Taken before the connect, so the logged time includes the connect and the handshake.
  auto start = std::chrono::steady_clock::now();
  auto response = exchange(host, port, client, cookie, call, inner, cut, answer_cut, head);
  // A failed exchange returns untimed and writes no transcript line.
  if (!response) return response;

  auto elapsed = std::chrono::steady_clock::now() - start;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // The remainder below one second, so it fits in 32 bits: 2.5 s gives 2 s and 500000000 ns.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  transcript.timed_call(call, response->status, static_cast<std::uint64_t>(seconds.count()),
                        static_cast<std::uint32_t>(nanos.count()));

  std::string body = lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
  // The fault is checked before the status, so a faultstring in a 200 or a 500 reply both give
  // Fault.
  if (auto fault = element_text(body, "faultstring")) {
    return std::unexpected(SoapError::from_fault(call, std::move(*fault)));
  }
  if (response->status != 200) return std::unexpected(SoapError::http_status(call, response->status));
  return response;
}

}  // namespace quenlox
