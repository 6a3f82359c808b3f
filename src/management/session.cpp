/*
 * Runs the management-plane session on top of soap_call. login makes two calls on one TLS client
 * and keeps the cookie from the second. session_call, get_nfc_ticket and logout then reuse the
 * host, port, client, cookie and transcript held in one SoapSession value. Every call opens and
 * closes its own connection. Replies are read only as text, by element_text, and get_nfc_ticket
 * checks the fields it takes from them in a fixed order.
 */
#include "management/session.hpp"

#include <fmt/format.h>

#include "management/soap.hpp"
#include "transport/text.hpp"
#include "transport/thumbprint.hpp"

namespace quenlox {

namespace {

// The body is bytes; it is read as UTF-8 with invalid sequences replaced, so element_text always
// gets text.
std::string body_text(const HttpResponse& response) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
}

// A port as the ticket gives it: decimal digits with one optional leading '+', nothing else, up to 65535. The
// error texts are the ones users of other vim25 tools know for these cases.
std::expected<std::uint16_t, std::string_view> parse_port(std::string_view text) {
  // Empty text is refused before any sign is looked at. A lone "+" is not stripped (size 1), so it
  // then fails as an invalid digit, and "++1" keeps one '+' and fails the same way.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value is at most 65535 before the next multiply and 65535
    // * 10 + 9 cannot wrap. "65536" fails here, while "0443" gives 443 and "0" gives port 0.
    if (value > 65535) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

// The first Set-Cookie value up to its first ';', trimmed; nothing when there is none or it is empty.
std::optional<std::string_view> session_cookie(const HttpResponse& response) {
  // Only the first of several Set-Cookie headers is used.
  auto set_cookie = find_header(response, "Set-Cookie");
  if (!set_cookie) return std::nullopt;
  // With no ';', find gives npos and substr keeps the whole value, so "id=abc; Path=/" and
  // "id=abc" both give "id=abc". The view points into the response, which must outlive it.
  std::string_view cookie = trim_unicode_space(set_cookie->substr(0, set_cookie->find(';')));
  if (cookie.empty()) return std::nullopt;
  return cookie;
}

}  // namespace

std::expected<SoapSession, SoapError> login(std::string_view host, std::uint16_t port, const TrustMode& trust,
                                            std::string_view user, std::string_view password,
                                            const Transcript& transcript, Cut cut,
                                            std::optional<Cut> login_answer_cut,
                                            std::optional<SoapSession>* unfinished) {
  // Built once and moved into the session by `made`, which is why `made` is called at most once on
  // any path.
  auto client = build_tls_client(trust);
  if (!client) return std::unexpected(SoapError::from_tls(std::move(client.error())));

  // RetrieveServiceContent carries no cookie and no answer cut, since its reply names nothing the
  // host must undo.
  auto content = soap_call(host, port, *client, std::nullopt, "RetrieveServiceContent",
                           this_element("ServiceInstance", "ServiceInstance"), transcript, cut);
  if (!content) return std::unexpected(std::move(content.error()));
  auto session_manager = element_text(body_text(*content), "sessionManager");
  if (!session_manager) return std::unexpected(SoapError::missing_element("RetrieveServiceContent", "sessionManager"));

  // Kept secret because the escaped password is appended to it.
  SecretText inner(this_element("SessionManager", *session_manager));
  inner += "<userName>";
  inner += escape_value(user).view();
  inner += "</userName><password>";
  inner += escape_value(password).view();
  inner += "</password>";
  HttpResponse head;
  auto logged_in =
      soap_call(host, port, *client, std::nullopt, "Login", inner.view(), transcript, cut, login_answer_cut, &head);
  // Moves the client and the session manager out, so nothing after a call may use them.
  auto made = [&](std::string_view cookie) {
    return SoapSession{std::string(host), std::move(*session_manager), std::string(cookie), std::move(*client), port,
                       transcript};
  };
  if (!logged_in) {
    // Only a failure to read the body can come after a whole head; once that head has named a session, the host
    // keeps it until it is logged out.
    if (unfinished != nullptr && logged_in.error().kind == SoapError::Kind::Http && head.status == 200) {
      if (auto cookie = session_cookie(head)) unfinished->emplace(made(*cookie));
    }
    return std::unexpected(std::move(logged_in.error()));
  }

  // A cookie that trims to empty before its ';' counts as none here.
  auto cookie = session_cookie(*logged_in);
  if (!cookie) return std::unexpected(SoapError::no_session_cookie());
  return made(*cookie);
}

std::expected<std::string, SoapError> session_call(const SoapSession& session, std::string_view call,
                                                   std::string_view inner, Cut cut) {
  // No answer cut is given, so the cut alone governs every wait of these calls.
  auto response = soap_call(session.host, session.port, session.tls_client, session.cookie, call, inner,
                            session.transcript, cut);
  if (!response) return std::unexpected(std::move(response.error()));
  return body_text(*response);
}

std::expected<NfcTicket, SoapError> get_nfc_ticket(const SoapSession& session, std::string_view vm_id, Cut cut) {
  // The nfcService reference is fetched again for every ticket, not kept in the session.
  auto internal =
      session_call(session, "RetrieveInternalContent", this_element("ServiceInstance", "ServiceInstance"), cut);
  if (!internal) return std::unexpected(std::move(internal.error()));
  auto nfc_service = element_text(*internal, "nfcService");
  if (!nfc_service) return std::unexpected(SoapError::missing_element("RetrieveInternalContent", "nfcService"));

  std::string inner = this_element("NfcService", *nfc_service);
  inner += "<vm type=\"VirtualMachine\">";
  inner += escape_value(vm_id).view();
  inner += "</vm>";
  auto files = session_call(session, "NfcGetVmFiles", inner, cut);
  if (!files) return std::unexpected(std::move(files.error()));

  // The order of these checks decides which of several faults of one reply is reported.
  auto port_text = element_text(*files, "port");
  // Presence of port, then of sslThumbprint, then the parse of port, then of the thumbprint, then
  // presence of sessionId. For example, a bad port with no sessionId is reported as the bad port.
  if (!port_text) return std::unexpected(SoapError::missing_element("NfcGetVmFiles", "port"));
  auto thumbprint_text = element_text(*files, "sslThumbprint");
  if (!thumbprint_text) return std::unexpected(SoapError::missing_element("NfcGetVmFiles", "sslThumbprint"));
  auto host = element_text(*files, "host");
  // An empty host element is treated as absent, so the caller connects to the management host.
  if (host && host->empty()) host.reset();
  auto port = parse_port(*port_text);
  if (!port) {
    // For "70000" the reason reads "not a port: number too large to fit in target type".
    return std::unexpected(
        SoapError::bad_element("port", std::move(*port_text), fmt::format("not a port: {}", port.error())));
  }
  auto thumbprint = parse_thumbprint(DigestAlgorithm::Sha1, "sha1", *thumbprint_text);
  if (!thumbprint) {
    return std::unexpected(
        SoapError::bad_element("sslThumbprint", std::move(*thumbprint_text), thumbprint.error().message()));
  }
  auto session_id = element_text(*files, "sessionId");
  if (!session_id) return std::unexpected(SoapError::missing_element("NfcGetVmFiles", "sessionId"));

  return NfcTicket{std::move(*thumbprint), std::move(*session_id), std::move(host), *port};
}

std::expected<void, SoapError> logout(SoapSession session, Cut cut) {
  // The session was taken by value, so it is released when this returns. The Logout reply body is
  // not looked at.
  auto reply = session_call(session, "Logout", this_element("SessionManager", session.session_manager), cut);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace quenlox
