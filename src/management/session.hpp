#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "management/soap_error.hpp"
#include "transcript/transcript.hpp"
#include "transport/digest.hpp"
#include "transport/tls_client.hpp"
#include "transport/wait.hpp"

namespace quenlox {

// A logged-in management session. The user name and the password are not kept.
struct SoapSession {
  std::string host;
  std::string session_manager;  // as the RetrieveServiceContent reply gave it, not trimmed
  std::string cookie;           // sent back on every later call
  TlsClient tls_client;         // built once at login, used for every call of the session
  std::uint16_t port = 443;
  Transcript transcript;
};

// What NfcGetVmFiles grants for one virtual machine.
struct NfcTicket {
  Thumbprint thumbprint;            // SHA-1 of the data port's certificate
  std::string session_id;           // the ticket
  std::optional<std::string> host;  // absent: connect to the management host
  std::uint16_t port = 0;
};

// RetrieveServiceContent then Login; the session cookie is the first Set-Cookie value up to its first ';'. The cut
// stops the calls, but once the Login request has gone out the host may have made a session that only the answer
// names: the answer is then waited for until `login_answer_cut` (when given; else the cut) is set, so that a stop
// can give the caller a session to log out. An answer whose head names a session (status 200 and a cookie) and whose
// rest then fails still leaves that session on the host: the Login fails, and `unfinished` (when given) gets the
// session, for the caller to log out.
std::expected<SoapSession, SoapError> login(std::string_view host, std::uint16_t port, const TrustMode& trust,
                                            std::string_view user, std::string_view password,
                                            const Transcript& transcript, Cut cut = {},
                                            std::optional<Cut> login_answer_cut = std::nullopt,
                                            std::optional<SoapSession>* unfinished = nullptr);

// One call inside the session (its cookie always sent); the reply body as text, invalid UTF-8 replaced.
std::expected<std::string, SoapError> session_call(const SoapSession& session, std::string_view call,
                                                   std::string_view inner, Cut cut = {});

// RetrieveInternalContent then NfcGetVmFiles; the session is left as it was, usable whatever the outcome. The cut is
// checked before each call and ends the one under way.
std::expected<NfcTicket, SoapError> get_nfc_ticket(const SoapSession& session, std::string_view vm_id, Cut cut = {});

// Logout, cut as any call is; the session is released whether the call succeeds or not.
std::expected<void, SoapError> logout(SoapSession session, Cut cut = {});

}  // namespace quenlox
