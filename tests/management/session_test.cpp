/*
 * Drives login, ticket retrieval and logout against a test host (VimHost) that runs inside this
 * process and is configured anew for each test. Each test checks the returned values, the exact
 * error texts, the requests the host records, and the timing transcript written to stderr. A test
 * starts its host with start_host, pins the host's SHA-256 thumbprint with pin_of, and calls
 * login_to. Later calls take the session that login returned, and logout consumes it by move.
 * Fault tests set host misbehaviour in VimHostConfig before start. Open-descriptor counts,
 * compared once the host reports its connections finished, show that the client closed every
 * socket it opened.
 */
#include "management/session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "management/soap.hpp"
#include "support/capture.hpp"
#include "support/descriptors.hpp"
#include "support/ports.hpp"
#include "support/vim_host.hpp"
#include "transport/socket.hpp"
#include "transport/thumbprint.hpp"

namespace quenlox {
namespace {

// The sslThumbprint text that every successful ticket is expected to carry; tests compare it with
// the "sha1:" prefix that thumbprint_text puts in front.
constexpr std::string_view kTicketThumbprint = "5A:2B:C3:9D:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

// Records a non-fatal failure and returns null when the host cannot start, so each caller follows
// with ASSERT_TRUE(host) to stop the test there.
std::unique_ptr<VimHost> start_host(VimHostConfig config = {}) {
  auto host = VimHost::start(std::move(config));
  if (!host) ADD_FAILURE() << host.error();
  return host ? std::move(*host) : nullptr;
}

// Pins the host's own SHA-256 certificate thumbprint, so the TLS check passes without relying on
// any system trust store.
TrustMode pin_of(const VimHost& host) {
  auto thumbprint = parse_thumbprint(DigestAlgorithm::Sha256, "sha256", host.sha256_thumbprint());
  EXPECT_TRUE(thumbprint.has_value());
  return TrustMode::pin(*thumbprint);
}

// Logs in with the user and password the host was configured with, using a default Transcript
// unless the caller passes one.
std::expected<SoapSession, SoapError> login_to(const VimHost& host, const Transcript& transcript = {}) {
  return login("127.0.0.1", host.port(), pin_of(host), host.config().user, host.config().password, transcript);
}

// Parameterised over the body framing that the host uses for every reply.
class WholeSession : public ::testing::TestWithParam<BodyFraming> {};

// Indexes the names array by the enumerator's value, so this order must follow the enum's order;
// adding a framing to the Values list below also needs a name here.
std::string framing_name(const ::testing::TestParamInfo<BodyFraming>& param) {
  static const char* const names[] = {"ContentLength", "Chunked", "ToEnd", "ToEndNoCloseNotify", "Rotate"};
  return names[static_cast<int>(param.param)];
}

// A login, a ticket and a logout, with the host answering in each body framing.
TEST_P(WholeSession, LoginTicketLogout) {
  auto host = start_host({.framing = GetParam()});
  ASSERT_TRUE(host);
  // Captures descriptor 2 from here on, so the lines that Transcript{true} writes to stderr can be
  // read back with take().
  testing::CaptureFd stderr_capture(2);

  auto session = login_to(*host, Transcript{true});
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(session->host, "127.0.0.1");
  EXPECT_EQ(session->port, host->port());
  EXPECT_EQ(session->session_manager, "ha-sessionmgr");
  EXPECT_TRUE(std::regex_match(session->cookie, std::regex("vmware_soap_session=\"[0-9a-f]{40}\""))) << session->cookie;
  // A successful login leaves exactly one live session on the host.
  EXPECT_EQ(host->active_sessions(), 1u);

  auto ticket = get_nfc_ticket(*session, "vm-1");
  ASSERT_TRUE(ticket.has_value()) << ticket.error().message();
  EXPECT_EQ(ticket->host, "127.0.0.1");
  EXPECT_EQ(ticket->port, 902);
  EXPECT_EQ(ticket->session_id, "52 8f 1a c4 0b 77 e2 19-a0 66 5d 3e 8c 41 f0 2a");
  EXPECT_EQ(ticket->thumbprint.name, "sha1");
  EXPECT_EQ(ticket->thumbprint.algorithm, DigestAlgorithm::Sha1);
  EXPECT_EQ(thumbprint_text(ticket->thumbprint), "sha1:" + std::string(kTicketThumbprint));

  // Copied first, because logout takes the session by move and the cookie is still needed for the
  // request checks below.
  std::string cookie = session->cookie;
  auto logged_out = logout(std::move(*session));
  ASSERT_TRUE(logged_out.has_value()) << logged_out.error().message();
  // Taken after logout, so the capture holds the lines of all five calls.
  std::string transcript = stderr_capture.take();

  EXPECT_EQ(host->active_sessions(), 0u);
  auto requests = host->requests();
  // RetrieveServiceContent and Login go out with no cookie; the three later calls carry the cookie
  // the login set, which the loop checks through i < 2.
  ASSERT_EQ(requests.size(), 5u);
  const char* expected_methods[] = {"RetrieveServiceContent", "Login", "RetrieveInternalContent", "NfcGetVmFiles",
                                    "Logout"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected_methods[i]);
    EXPECT_EQ(requests[i].cookie, i < 2 ? std::nullopt : std::optional(cookie)) << i;
  }
  // Each call writes one line with its method, HTTP status and elapsed milliseconds, in call
  // order.
  EXPECT_TRUE(std::regex_match(transcript, std::regex("RetrieveServiceContent: 200 in [0-9]+ ms\n"
                                                      "Login: 200 in [0-9]+ ms\n"
                                                      "RetrieveInternalContent: 200 in [0-9]+ ms\n"
                                                      "NfcGetVmFiles: 200 in [0-9]+ ms\n"
                                                      "Logout: 200 in [0-9]+ ms\n")))
      << transcript;
  EXPECT_EQ(transcript.find(host->config().password), std::string::npos);
  // Waits, up to ten seconds, until the host reports 5 finished, matching the five calls, before
  // its violations are read.
  EXPECT_TRUE(host->wait_finished(5, std::chrono::seconds(10)));
  // violations collects the host's objections to what the client sent; an empty list means the
  // client kept to the protocol.
  EXPECT_EQ(host->violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Framings, WholeSession,
                         ::testing::Values(BodyFraming::ContentLength, BodyFraming::Chunked, BodyFraming::ToEnd,
                                           BodyFraming::ToEndNoCloseNotify, BodyFraming::Rotate),
                         framing_name);

TEST(Login, WrongPasswordIsTheHostsFault) {
  auto host = start_host();
  ASSERT_TRUE(host);
  testing::CaptureFd stderr_capture(2);
  // Passes a literal wrong password, so the transcript and the message can be searched for exactly
  // that text.
  auto session = login("127.0.0.1", host->port(), pin_of(*host), "root", "not the password", Transcript{true});
  std::string transcript = stderr_capture.take();
  ASSERT_FALSE(session.has_value());
  // Kind Fault marks a SOAP fault answered by the host, as opposed to a TLS or HTTP failure.
  EXPECT_EQ(session.error().kind, SoapError::Kind::Fault);
  EXPECT_EQ(session.error().message(),
            "Login: the host answered: Cannot complete login due to an incorrect user name or password.");
  // The faulted call still writes its line; the password appears nowhere.
  EXPECT_TRUE(std::regex_match(transcript, std::regex("RetrieveServiceContent: 200 in [0-9]+ ms\n"
                                                      "Login: 500 in [0-9]+ ms\n")))
      << transcript;
  EXPECT_EQ(transcript.find("not the password"), std::string::npos);
  EXPECT_EQ(session.error().message().find("not the password"), std::string::npos);
  // A failed login leaves no session open on the host.
  EXPECT_EQ(host->active_sessions(), 0u);
  EXPECT_EQ(host->violations(), std::vector<std::string>{});
}

// Values holding markup characters travel escaped, and the host's own reading of them gives the values back.
TEST(Login, ValuesArriveEscaped) {
  // Every configured value holds &, < or >, and the password adds both quotes, CR and LF, so each
  // escape is exercised on the wire.
  auto host = start_host({.user = "ad&min<1>",
                          .password = "p&<'\"\r\n x",
                          .vm_id = "vm-<&>",
                          .session_manager = "ha&sess<mgr>",
                          .nfc_service = "nfc&<svc"});
  ASSERT_TRUE(host);
  auto session = login_to(*host);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  // The manager name read from the reply is unescaped again, so it equals the configured value.
  EXPECT_EQ(session->session_manager, "ha&sess<mgr>");
  auto ticket = get_nfc_ticket(*session, "vm-<&>");
  ASSERT_TRUE(ticket.has_value()) << ticket.error().message();
  ASSERT_TRUE(logout(std::move(*session)).has_value());

  auto requests = host->requests();
  ASSERT_EQ(requests.size(), 5u);
  // requests[1] is Login, seen as raw inner XML: CR goes out as &#13; while LF and the space stay
  // literal, because an XML reader would otherwise normalise a raw CR to LF.
  EXPECT_EQ(requests[1].inner,
            "<_this type=\"SessionManager\">ha&amp;sess&lt;mgr&gt;</_this>"
            "<userName>ad&amp;min&lt;1&gt;</userName><password>p&amp;&lt;&apos;&quot;&#13;\n x</password>");
  // requests[3] is NfcGetVmFiles; the type attributes are written as they are, while both element
  // values are escaped.
  EXPECT_EQ(requests[3].inner,
            "<_this type=\"NfcService\">nfc&amp;&lt;svc</_this><vm type=\"VirtualMachine\">vm-&lt;&amp;&gt;</vm>");
  EXPECT_EQ(host->violations(), std::vector<std::string>{});
}

TEST(Login, UnknownVirtualMachineIsTheHostsFault) {
  auto host = start_host();
  ASSERT_TRUE(host);
  auto session = login_to(*host);
  ASSERT_TRUE(session.has_value());
  auto ticket = get_nfc_ticket(*session, "vm-99");
  ASSERT_FALSE(ticket.has_value());
  EXPECT_EQ(ticket.error().message(),
            "NfcGetVmFiles: the host answered: The object 'vim.VirtualMachine:vm-99' has already been deleted or has "
            "not been completely created");
  // The session stays usable after a failed ticket.
  EXPECT_TRUE(get_nfc_ticket(*session, "vm-1").has_value());
  EXPECT_TRUE(logout(std::move(*session)).has_value());
}

// The call at which a fault case expects failure; every call before it must succeed.
enum class Stage { Login, Ticket, Logout };

// name labels the case in SCOPED_TRACE, setup edits the host config before start, and text is the
// whole expected message.
struct FaultCase {
  const char* name;
  std::function<void(VimHostConfig&)> setup;
  Stage stage;
  std::string text;
};

// Builds a fault for one method, with status 500 unless one is given. What text holds depends on
// kind: a fault string, an element name, a cookie value or a complete raw reply.
VimFault fault(const char* method, VimFaultKind kind, std::string text = {}, std::uint16_t status = 500) {
  return VimFault{method, kind, std::move(text), status};
}

std::vector<FaultCase> fault_cases() {
  // inject appends a fault to the config and answer edits the ticket answer. Both capture their
  // argument by copy, so the returned lambdas outlive this function.
  auto inject = [](VimFault f) { return [f](VimHostConfig& c) { c.faults.push_back(f); }; };
  auto answer = [](std::function<void(NfcTicketAnswer&)> edit) {
    return [edit](VimHostConfig& c) { edit(c.ticket); };
  };
  // Cases run in this order, and each expected text is compared whole, so any change of wording in
  // SoapError shows up here.
  return {
      {"soap fault with references", inject(fault("RetrieveServiceContent", VimFaultKind::SoapFault, "A & <b>")),
       Stage::Login, "RetrieveServiceContent: the host answered: A & <b>"},
      // Control characters of a fault, sent raw or as character references, reach the terminal escaped.
      {"soap fault with control characters",
       inject(fault("Login", VimFaultKind::SoapFault, "\x1b]0;title\x07" "bad\r\blogin ok\x1b[2J")), Stage::Login,
       R"(Login: the host answered: \u{1b}]0;title\u{7}bad\n\u{8}login ok\u{1b}[2J)"},
      {"soap fault with control characters as references",
       inject(fault("Login", VimFaultKind::RawReply, [] {
         const std::string body =
             "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
             "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>&#27;]0;title&#7;bad&#13;&#8;login "
             "ok&#x1B;[2J&#x202E;</faultstring></soapenv:Fault></soapenv:Body></soapenv:Envelope>";
         // Content-Length is computed from the body, so the framing is correct and only the fault
         // string is under test.
         return fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
       }())),
       Stage::Login, R"(Login: the host answered: \u{1b}]0;title\u{7}bad\r\u{8}login ok\u{1b}[2J\u{202e})"},
      {"soap fault with status 200", inject(fault("Login", VimFaultKind::SoapFault, "busy", 200)), Stage::Login,
       "Login: the host answered: busy"},
      {"status 500 without fault", inject(fault("Login", VimFaultKind::HttpStatus)), Stage::Login,
       "Login: the host answered with HTTP status 500"},
      {"status 201", inject(fault("RetrieveInternalContent", VimFaultKind::HttpStatus, "", 201)), Stage::Ticket,
       "RetrieveInternalContent: the host answered with HTTP status 201"},
      {"logout status 503", inject(fault("Logout", VimFaultKind::HttpStatus, "", 503)), Stage::Logout,
       "Logout: the host answered with HTTP status 503"},
      {"no sessionManager", inject(fault("RetrieveServiceContent", VimFaultKind::MissingElement, "sessionManager")),
       Stage::Login, "RetrieveServiceContent: the reply has no sessionManager element"},
      {"sessionManager empty tag",
       inject(fault("RetrieveServiceContent", VimFaultKind::EmptyElementTag, "sessionManager")), Stage::Login,
       "RetrieveServiceContent: the reply has no sessionManager element"},
      {"no Set-Cookie", inject(fault("Login", VimFaultKind::NoSetCookie)), Stage::Login,
       "Login: the host set no session cookie"},
      {"Set-Cookie starting with ;", inject(fault("Login", VimFaultKind::SetCookie, "; Path=/")), Stage::Login,
       "Login: the host set no session cookie"},
      {"Set-Cookie of spaces", inject(fault("Login", VimFaultKind::SetCookie, " \t ")), Stage::Login,
       "Login: the host set no session cookie"},
      {"no nfcService", inject(fault("RetrieveInternalContent", VimFaultKind::MissingElement, "nfcService")),
       Stage::Ticket, "RetrieveInternalContent: the reply has no nfcService element"},
      {"no port", inject(fault("NfcGetVmFiles", VimFaultKind::MissingElement, "port")), Stage::Ticket,
       "NfcGetVmFiles: the reply has no port element"},
      {"port empty tag", inject(fault("NfcGetVmFiles", VimFaultKind::EmptyElementTag, "port")), Stage::Ticket,
       "NfcGetVmFiles: the reply has no port element"},
      {"no sslThumbprint", inject(fault("NfcGetVmFiles", VimFaultKind::MissingElement, "sslThumbprint")),
       Stage::Ticket, "NfcGetVmFiles: the reply has no sslThumbprint element"},
      {"no sessionId", inject(fault("NfcGetVmFiles", VimFaultKind::MissingElement, "sessionId")), Stage::Ticket,
       "NfcGetVmFiles: the reply has no sessionId element"},
      {"port 65536", answer([](NfcTicketAnswer& t) { t.port = "65536"; }), Stage::Ticket,
       "NfcGetVmFiles: the port element holds \"65536\", not a port: number too large to fit in target type"},
      {"port with a space", answer([](NfcTicketAnswer& t) { t.port = " 902"; }), Stage::Ticket,
       "NfcGetVmFiles: the port element holds \" 902\", not a port: invalid digit found in string"},
      {"port empty", answer([](NfcTicketAnswer& t) { t.port = ""; }), Stage::Ticket,
       "NfcGetVmFiles: the port element holds \"\", not a port: cannot parse integer from empty string"},
      {"port x", answer([](NfcTicketAnswer& t) { t.port = "x"; }), Stage::Ticket,
       "NfcGetVmFiles: the port element holds \"x\", not a port: invalid digit found in string"},
      {"port lone plus", answer([](NfcTicketAnswer& t) { t.port = std::string("+"); }), Stage::Ticket,
       "NfcGetVmFiles: the port element holds \"+\", not a port: invalid digit found in string"},
      {"bad port beats missing sessionId",
       [](VimHostConfig& c) {
         // Both faults are set; the expected text shows that the port is parsed before sessionId
         // is looked for.
         c.ticket.port = "-1";
         c.faults.push_back(fault("NfcGetVmFiles", VimFaultKind::MissingElement, "sessionId"));
       },
       Stage::Ticket, "NfcGetVmFiles: the port element holds \"-1\", not a port: invalid digit found in string"},
      {"short thumbprint", answer([](NfcTicketAnswer& t) { t.ssl_thumbprint = "AB:CD"; }), Stage::Ticket,
       "NfcGetVmFiles: the sslThumbprint element holds \"AB:CD\", \"AB:CD\" is not a sha1 thumbprint of 40 hex "
       "digits"},
      {"SHA-256 thumbprint", answer([](NfcTicketAnswer& t) { t.ssl_thumbprint = std::string(64, 'a'); }),
       Stage::Ticket,
       "NfcGetVmFiles: the sslThumbprint element holds \"" + std::string(64, 'a') + "\", \"" +
           std::string(64, 'a') + "\" is not a sha1 thumbprint of 40 hex digits"},
      {"reply cut short",
       inject(fault("Login", VimFaultKind::RawReply, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort")),
       Stage::Login, "Login: the host closed the connection before the response was complete"},
      {"malformed chunk", inject(fault("NfcGetVmFiles", VimFaultKind::RawReply,
                                       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x10\r\n")),
       Stage::Ticket, "NfcGetVmFiles: malformed response: chunk size"},
  };
}

// Each injected fault gives its exact text at the stage where it strikes, and the client keeps to the protocol.
TEST(SessionFaults, ExactTexts) {
  // Each case starts its own host, so the faults of one case cannot reach the next.
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    VimHostConfig config;
    c.setup(config);
    auto host = start_host(std::move(config));
    ASSERT_TRUE(host);
    // Counted after the host has started, so only descriptors opened by the client's calls take
    // part in the later comparison.
    std::size_t descriptors = testing::open_descriptors();
    auto session = login_to(*host);
    std::optional<SoapError> error;
    // A login-stage case must fail at login. The other stages still log in, fetch a ticket and log
    // out, so a ticket-stage case also shows that logout works after a failed ticket.
    if (c.stage == Stage::Login) {
      ASSERT_FALSE(session.has_value());
      error = session.error();
    } else {
      ASSERT_TRUE(session.has_value()) << session.error().message();
      auto ticket = get_nfc_ticket(*session, "vm-1");
      if (c.stage == Stage::Ticket) {
        ASSERT_FALSE(ticket.has_value());
        error = ticket.error();
      }
      // Logout runs in every case that is not a login case; only a Logout case expects it to fail.
      auto logged_out = logout(std::move(*session));
      if (c.stage == Stage::Logout) {
        ASSERT_FALSE(logged_out.has_value());
        error = logged_out.error();
      } else {
        EXPECT_TRUE(logged_out.has_value()) << logged_out.error().message();
      }
    }
    // Each stage branch sets error before reaching this line, so it holds the failure of the
    // case's own stage.
    EXPECT_EQ(error->message(), c.text);
    // The host shares the process: its side of each connection must be gone before descriptors are counted.
    EXPECT_TRUE(host->wait_finished(host->requests().size(), std::chrono::seconds(10)));
    // The count must come back to its value from before login, showing that every socket the
    // client opened has been closed.
    EXPECT_EQ(testing::wait_for_open_descriptors(descriptors), descriptors);
    EXPECT_EQ(host->violations(), std::vector<std::string>{});
  }
}

// Each case edits the host's ticket answer and checks the port, host and thumbprint that the
// client reads from it.
TEST(Ticket, PortHostAndThumbprintForms) {
  struct Case {
    std::function<void(VimHostConfig&)> setup;
    std::uint16_t port;
    std::optional<std::string> host;
  };
  // A leading '+' and the bounds 0 and 65535 are accepted as ports. An absent, empty or
  // self-closed host element gives no host, while a host with spaces is kept exactly as sent. A
  // lowercase, unseparated thumbprint prints the same as the default one.
  const Case cases[] = {
      {[](VimHostConfig& c) { c.ticket.port = "+902"; }, 902, "127.0.0.1"},
      {[](VimHostConfig& c) { c.ticket.port = "0"; }, 0, "127.0.0.1"},
      {[](VimHostConfig& c) { c.ticket.port = "65535"; }, 65535, "127.0.0.1"},
      {[](VimHostConfig& c) { c.ticket.host.reset(); }, 902, std::nullopt},
      {[](VimHostConfig& c) { c.ticket.host = ""; }, 902, std::nullopt},
      {[](VimHostConfig& c) { c.faults.push_back(fault("NfcGetVmFiles", VimFaultKind::EmptyElementTag, "host")); },
       902, std::nullopt},
      {[](VimHostConfig& c) { c.ticket.host = " esx-01 "; }, 902, " esx-01 "},
      {[](VimHostConfig& c) { c.ticket.ssl_thumbprint = "5a2bc39d00112233445566778899aabbccddeeff"; }, 902,
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    VimHostConfig config;
    c.setup(config);
    auto host = start_host(std::move(config));
    ASSERT_TRUE(host);
    auto session = login_to(*host);
    ASSERT_TRUE(session.has_value()) << session.error().message();
    auto ticket = get_nfc_ticket(*session, "vm-1");
    ASSERT_TRUE(ticket.has_value()) << ticket.error().message();
    EXPECT_EQ(ticket->port, c.port);
    EXPECT_EQ(ticket->host, c.host);
    // thumbprint_text prints uppercase, colon-separated hex, so the lowercase form in the last
    // case compares equal.
    EXPECT_EQ(thumbprint_text(ticket->thumbprint), "sha1:" + std::string(kTicketThumbprint));
  }
}

// The header name matches regardless of case, and the leading space and tab are skipped. The value
// is cut at its first ';', with the space before it dropped, and the second Set-Cookie is ignored.
TEST(Login, CookieIsTheFirstSetCookieUpToItsFirstSemicolon) {
  auto host = start_host({.faults = {fault("Login", VimFaultKind::RawReply,
                                           "HTTP/1.1 200 OK\r\n"
                                           "set-cookie: \t first=\"1 2\" ; Path=/; Secure\r\n"
                                           "Set-Cookie: second=2\r\n"
                                           "Content-Length: 0\r\n\r\n")}});
  ASSERT_TRUE(host);
  auto session = login_to(*host);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(session->cookie, "first=\"1 2\"");
}

TEST(SoapCall, RefusedConnectionWritesNoTimingLine) {
  const testing::RefusingPort refusing = testing::refusing_port();
  const std::uint16_t port = refusing.port;
  auto client = build_tls_client(TrustMode::system_store());
  ASSERT_TRUE(client.has_value());
  testing::CaptureFd stderr_capture(2);
  // No cookie is sent. The call fails before any HTTP exchange takes place, so no timing line is
  // written.
  auto reply = soap_call("127.0.0.1", port, *client, std::nullopt, "RetrieveServiceContent",
                         this_element("ServiceInstance", "ServiceInstance"), Transcript{true});
  EXPECT_EQ(stderr_capture.take(), "");
  ASSERT_FALSE(reply.has_value());
  // A failed TCP connect is reported with the Tls kind, the same kind used for certificate
  // failures.
  EXPECT_EQ(reply.error().kind, SoapError::Kind::Tls);
  EXPECT_EQ(reply.error().message(), "could not connect: Connection refused (os error 111)");
}

TEST(SoapCall, CertificateMismatchIsTlsAndClosesTheSocket) {
  auto host = start_host();
  ASSERT_TRUE(host);
  auto wrong = parse_thumbprint(DigestAlgorithm::Sha256, "sha256", std::string(64, '0'));
  ASSERT_TRUE(wrong.has_value());
  std::size_t descriptors = testing::open_descriptors();
  auto session = login("127.0.0.1", host->port(), TrustMode::pin(*wrong), "root", "secret", Transcript{});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, SoapError::Kind::Tls);
  // The message names the pinned digest in colon hex and the thumbprint the host presented, in the
  // form that sha256_thumbprint returns.
  EXPECT_EQ(session.error().message(), "certificate thumbprint mismatch: expected sha256:" +
                                           hex_colon(wrong->digest) + ", the host presented " +
                                           host->sha256_thumbprint());
  // The host finishes one connection yet records no request, because the client aborts at the
  // handshake before sending any HTTP.
  EXPECT_TRUE(host->wait_finished(1, std::chrono::seconds(10)));
  EXPECT_EQ(testing::wait_for_open_descriptors(descriptors), descriptors);
  EXPECT_TRUE(host->requests().empty());
}

TEST(Login, BundleWithoutCertificatesFailsBeforeAnyConnection) {
  auto host = start_host();
  ASSERT_TRUE(host);
  // An empty bundle is refused before any connection is made, which the empty request list
  // confirms.
  auto session = login("127.0.0.1", host->port(), TrustMode::bundle({}), "root", "secret", Transcript{});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "no trust anchor: the bundle holds no certificate");
  EXPECT_TRUE(host->requests().empty());
}

}  // namespace
}  // namespace quenlox
