/*
 * Serves a scripted vim25 SOAP endpoint over TLS on loopback. start sets up the context and the
 * listening socket, then an acceptor thread gives each connection its own worker thread running a
 * Connection. A Connection reads one HTTP request, checks its head and envelope against the exact
 * form a client must send, records it, tracks login sessions through cookies and answers, unless a
 * configured VimFault for that method changes or withholds the reply. Mismatches become violations
 * rather than ending the host. Requests, sessions, violations and connection counts share one
 * mutex, and stop wakes, shuts down and joins every thread.
 */
#include "support/vim_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "support/certs.hpp"
#include "support/nfc_host.hpp"

namespace quenlox {

namespace {

// kMaxHead bounds the request head and kMaxBody bounds the request body, so a runaway client
// cannot make the host buffer without limit.
constexpr std::size_t kMaxHead = 65536;
constexpr std::size_t kMaxBody = 1 << 20;

constexpr std::string_view kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
    " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "<soapenv:Body>\n";
constexpr std::string_view kEnvelopeClose = "\n</soapenv:Body>\n</soapenv:Envelope>";

// The one request envelope a client may send, split around the method name and the method element's content.
constexpr std::string_view kRequestPrefix =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><";
constexpr std::string_view kRequestMethodEnd = " xmlns=\"urn:vim25\">";
constexpr std::string_view kRequestSuffix = "</soapenv:Body></soapenv:Envelope>";

// Escapes only &, < and >, which is enough for element text. Values placed in attributes are not
// passed through it.
std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// The host's reading of a value the client escaped: exactly the six references a client may write, and no raw
// character that needed one.
std::expected<std::string, std::string> unescape_value(std::string_view text) {
  // Six references are accepted; any other, such as a numeric reference other than &#13;, is a
  // violation.
  static constexpr std::pair<std::string_view, char> references[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&#13;", '\r'}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    // These characters must reach the host as references. For example, a raw quote is rejected
    // while &quot; decodes to it.
    if (c == '<' || c == '>' || c == '\'' || c == '"' || c == '\r') {
      return std::unexpected(fmt::format("unescaped character {:#04x} in {}", static_cast<unsigned char>(c), text));
    }
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    bool known = false;
    for (auto [reference, character] : references) {
      if (text.substr(i).starts_with(reference)) {
        out += character;
        i += reference.size();
        known = true;
        break;
      }
    }
    // A bare '&' or an unknown reference such as &#10; fails the whole value.
    if (!known) return std::unexpected(fmt::format("unexpected reference in {}", text));
  }
  return out;
}

std::string reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any other status gets a generic phrase, because the client is expected to go by the number.
    default: return "Status";
  }
}

std::string soap_body(std::string_view content) {
  return std::string(kEnvelopeOpen) + std::string(content) + std::string(kEnvelopeClose);
}

// faultstring is escaped, but detail is inserted as raw XML, so callers pass well-formed markup
// there.
std::string fault_body(std::string_view faultstring, std::string_view detail) {
  return soap_body(fmt::format(
      "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>{}</faultstring><detail>{}</detail>"
      "</soapenv:Fault>",
      xml_text(faultstring), detail));
}

// Removes the first element `name` (start tag with or without attributes, to its end tag), or turns it into an
// empty-element tag.
std::string edit_element(std::string body, std::string_view name, bool keep_as_empty_tag) {
  std::string open = fmt::format("<{}", name);
  std::string close = fmt::format("</{}>", name);
  // Checking the character after "<name" skips longer names that share the prefix. With name
  // "port", "<portGroup>" is passed over while "<port>" and "<port a=...>" match.
  for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    char after = at + open.size() < body.size() ? body[at + open.size()] : '\0';
    if (after != '>' && after != ' ') continue;
    std::size_t end = body.find(close, at);
    // With no end tag after the match, the body is returned unchanged.
    if (end == std::string::npos) break;
    // Only the first matching element is edited, through the first end tag after it.
    body.replace(at, end + close.size() - at, keep_as_empty_tag ? fmt::format("<{}/>", name) : "");
    break;
  }
  return body;
}

// How a TLS read ended when it gave no data.
enum class ReadEnd { Data, CloseNotify, Eof, TimedOut, Failed };

}  // namespace

// Owns the SSL context shared by every connection and frees it with the host.
struct VimHost::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

// Handles one accepted socket on a worker thread: a single request and a single answer. The worker
// closes the descriptor after this object is gone.
class VimHost::Connection {
 public:
  Connection(VimHost& host, int fd) : host_(host), fd_(fd) {}
  ~Connection() { SSL_free(ssl_); }

  void run() {
    ssl_ = SSL_new(host_.tls_->context);
    // Failing to set up SSL ends the connection quietly, with no violation recorded.
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return;
    // silent_handshake never answers the ClientHello. It drains raw bytes until the client gives
    // up.
    if (host_.config_.silent_handshake) {
      wait_for_client_to_leave();
      return;
    }
    if (SSL_accept(ssl_) != 1) return;  // a client that gives up during the handshake is the test's business
    auto request = read_request();
    if (!request) {
      host_.violation(request.error());
      return;
    }
    answer(*request);
  }

 private:
  struct Request {
    std::vector<std::string> head;
    std::string body;
  };

  // Appends at most one SSL_read worth of bytes. errno is saved before ERR_clear_error, because
  // the timeout check depends on it.
  ReadEnd read_some(std::string& into) {
    char buffer[16384];
    int got = SSL_read(ssl_, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      return ReadEnd::Data;
    }
    int error = SSL_get_error(ssl_, got);
    int saved_errno = errno;
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return ReadEnd::CloseNotify;
    // With SO_RCVTIMEO set, an expired wait surfaces as SSL_ERROR_SYSCALL with EAGAIN, which is
    // reported as TimedOut rather than Eof.
    if (error == SSL_ERROR_SYSCALL && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) return ReadEnd::TimedOut;
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) return ReadEnd::Eof;
    return ReadEnd::Failed;
  }

  // Reads and drops whatever comes, past the socket's time-outs, until the client leaves or the host stops.
  void wait_for_client_to_leave() {
    char sink[4096];
    // Each recv returns after the socket's receive timeout, so stopping_ is rechecked at least
    // that often.
    while (!host_.stopping_) {
      ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
      // Only the peer closing (got == 0) or a real socket error ends the wait. Timeouts and
      // interrupted calls go round again.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
  }

  // Loops over partial writes. Returns false on the first failure, such as a send timeout or a
  // closed peer.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (sent <= 0) {
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  std::expected<Request, std::string> read_request() {
    std::string data;
    std::size_t head_end;
    // The size is checked before each read, so the head may pass kMaxHead by up to one read before
    // it is refused.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kMaxHead) return std::unexpected("request head too long");
      if (read_some(data) != ReadEnd::Data) return std::unexpected("connection ended inside the request head");
    }
    Request request;
    std::string_view head = std::string_view(data).substr(0, head_end);
    // Splits the head on CR LF, so "A\r\nB" gives {"A", "B"}. The request line is element 0.
    for (std::size_t at = 0;;) {
      std::size_t end = head.find("\r\n", at);
      request.head.emplace_back(head.substr(at, end == std::string_view::npos ? end : end - at));
      if (end == std::string_view::npos) break;
      at = end + 2;
    }
    std::size_t length = 0;
    bool found = false;
    for (const std::string& line : request.head) {
      if (line.starts_with("Content-Length: ")) {
        auto digits = std::string_view(line).substr(16);
        // At most seven digits keeps stoul far from overflow; the size itself is bounded by
        // kMaxBody below. When several Content-Length lines are present, the last one decides.
        if (digits.empty() || digits.size() > 7 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return std::unexpected(fmt::format("bad Content-Length line: {}", line));
        }
        length = std::stoul(std::string(digits));
        found = true;
      }
    }
    if (!found) return std::unexpected("request without Content-Length");
    if (length > kMaxBody) return std::unexpected("request body too large");
    // Bytes already read past the blank line start the body.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      if (read_some(request.body) != ReadEnd::Data) return std::unexpected("connection ended inside the request body");
    }
    // Extra bytes, for example a second pipelined request, are refused instead of ignored.
    if (request.body.size() > length) return std::unexpected("bytes after the request body");
    return request;
  }

  // Checks the head line by line: the fixed lines in their order, then the cookie line or none.
  std::optional<std::string> check_head(const std::vector<std::string>& head) {
    std::string port = std::to_string(host_.port_);
    std::vector<std::string> fixed = {"POST /sdk HTTP/1.1",
                                      "",  // Host: checked below
                                      "Content-Type: text/xml; charset=utf-8",
                                      "SOAPAction: \"urn:vim25\"",
                                      "Connection: close"};
    // Only six lines (no cookie) or seven (with a cookie) are accepted. Any other count returns no
    // cookie, so the request counts as cookieless.
    if (head.size() < 6 || head.size() > 7) {
      host_.violation(fmt::format("the request head has {} lines", head.size()));
      return std::nullopt;
    }
    for (std::size_t i = 0; i < fixed.size(); ++i) {
      if (i != 1 && head[i] != fixed[i]) host_.violation(fmt::format("head line {} is {:?}", i, head[i]));
    }
    if (head[1] != "Host: 127.0.0.1:" + port && head[1] != "Host: localhost:" + port) {
      host_.violation(fmt::format("head line 1 is {:?}", head[1]));
    }
    if (!head[5].starts_with("Content-Length: ")) host_.violation(fmt::format("head line 5 is {:?}", head[5]));
    if (head.size() == 7) {
      if (!head[6].starts_with("Cookie: ")) host_.violation(fmt::format("head line 6 is {:?}", head[6]));
      // Returns the cookie value after "Cookie: " (8 characters), for example
      // vmware_soap_session="..." as Login handed it out.
      return head[6].substr(8);
    }
    return std::nullopt;
  }

  // The value between `before` and `after` that must make up the whole of `inner`, unescaped; empty `after` means
  // the value runs to the end.
  std::optional<std::string> value_between(std::string_view inner, std::string_view before, std::string_view after,
                                           std::string_view& rest) {
    // before must open inner, and the value ends at the first occurrence of after. Everything
    // beyond that goes to rest for the next field.
    if (!inner.starts_with(before)) return std::nullopt;
    inner.remove_prefix(before.size());
    std::size_t end = inner.find(after);
    if (end == std::string_view::npos) return std::nullopt;
    auto value = unescape_value(inner.substr(0, end));
    if (!value) {
      host_.violation(value.error());
      return std::nullopt;
    }
    rest = inner.substr(end + after.size());
    return *value;
  }

  // The _this element of `type` holding `value` at the start of `inner`; what follows it goes to `rest`.
  bool this_is(std::string_view inner, std::string_view type, std::string_view value, std::string_view& rest) {
    // The value must equal the expected one exactly after unescaping. A different object id fails
    // just like a malformed element.
    auto found = value_between(inner, fmt::format("<_this type=\"{}\">", type), "</_this>", rest);
    return found && *found == value;
  }

  // Runs the checks in order: envelope, then request record, then session, then the faults that
  // replace the answer, then authentication, then the method. Faults that shape a successful
  // answer are applied after the body has been built.
  void answer(const Request& request) {
    const VimHostConfig& config = host_.config_;
    auto cookie = check_head(request.head);
    std::string_view body = request.body;
    std::string method;
    std::string_view inner;
    // The envelope is matched byte for byte. For example, prefix + "Login
    // xmlns=\"urn:vim25\">X</Login>" + suffix gives method "Login" and inner "X".
    if (body.starts_with(kRequestPrefix) && body.ends_with(kRequestSuffix)) {
      std::string_view middle = body.substr(kRequestPrefix.size(), body.size() - kRequestPrefix.size() -
                                                                        kRequestSuffix.size());
      std::size_t name_end = middle.find(kRequestMethodEnd);
      if (name_end != std::string_view::npos) {
        method = std::string(middle.substr(0, name_end));
        std::string close = fmt::format("</{}>", method);
        std::string_view content = middle.substr(name_end + kRequestMethodEnd.size());
        // The content must close with the same method name; otherwise method is cleared and the
        // request counts as unparsable.
        if (content.ends_with(close)) inner = content.substr(0, content.size() - close.size());
        else method.clear();
      }
    }
    if (method.empty()) {
      host_.violation(fmt::format("not a vim25 request envelope: {:?}", body));
      reply(400, fault_body("Unable to parse the request", ""), {}, std::nullopt);
      return;
    }
    {
      std::lock_guard lock(host_.mutex_);
      // Every request with a parsable envelope is recorded, including ones rejected later, in
      // arrival order across connections.
      host_.requests_.push_back(VimRequest{method, cookie, std::string(inner)});
    }

    // Only RetrieveServiceContent and Login may come without a session. Every other method needs a
    // cookie that is still in sessions_.
    bool in_session = method != "RetrieveServiceContent" && method != "Login";
    if (!in_session && cookie) host_.violation(fmt::format("{} sent a cookie", method));
    bool authenticated = true;
    if (in_session) {
      std::lock_guard lock(host_.mutex_);
      authenticated = cookie && std::find(host_.sessions_.begin(), host_.sessions_.end(), *cookie) !=
                                    host_.sessions_.end();
    }
    if (!authenticated) host_.violation(fmt::format("{} without a live session cookie", method));

    const VimFault* fault = nullptr;
    // When several faults name the same method, the last one in the list applies.
    for (const VimFault& f : config.faults) {
      if (f.method == method) fault = &f;
    }
    // Silent, RawReply, SoapFault and HttpStatus act before the authentication check, so they also
    // hit unauthenticated requests, whose violation has already been recorded.
    if (fault != nullptr && fault->kind == VimFaultKind::Silent) {
      wait_for_client_to_leave();
      return;
    }
    if (fault != nullptr && fault->kind == VimFaultKind::RawReply) {
      write_all(fault->text);
      // The raw text is followed by a closing alert, so the client sees the end of the stream
      // right after it.
      SSL_shutdown(ssl_);
      return;
    }
    if (fault != nullptr && fault->kind == VimFaultKind::SoapFault) {
      reply(fault->status, fault_body(fault->text, "<SystemErrorFault xmlns=\"urn:vim25\" xsi:type=\"SystemError\">"
                                                   "<reason>injected</reason></SystemErrorFault>"),
            {}, std::nullopt);
      return;
    }
    if (fault != nullptr && fault->kind == VimFaultKind::HttpStatus) {
      reply(fault->status, "<html><body><h1>Error</h1></body></html>", {}, std::nullopt);
      return;
    }
    // Answers a request without a valid session the way a server does: a SOAP fault with status
    // 500.
    if (!authenticated) {
      reply(500,
            fault_body("The session is not authenticated.",
                       fmt::format("<NotAuthenticatedFault xmlns=\"urn:vim25\" xsi:type=\"NotAuthenticated\"><object "
                                   "type=\"SessionManager\">{}</object><privilegeId>System.View</privilegeId>"
                                   "</NotAuthenticatedFault>",
                                   xml_text(config.session_manager))),
            {}, std::nullopt);
      return;
    }

    std::string content;
    std::optional<std::string> set_cookie;
    // Records the unexpected arguments and answers with a generic SOAP fault.
    auto bad_inner = [&] {
      host_.violation(fmt::format("{} with the content {:?}", method, inner));
      reply(500, fault_body("Unable to parse the method arguments", ""), {}, std::nullopt);
    };
    if (method == "RetrieveServiceContent") {
      std::string_view rest;
      // Nothing may follow the _this element.
      if (!this_is(inner, "ServiceInstance", "ServiceInstance", rest) || !rest.empty()) return bad_inner();
      content = fmt::format(
          "<RetrieveServiceContentResponse xmlns=\"urn:vim25\"><returnval>"
          "<rootFolder type=\"Folder\">ha-folder-root</rootFolder>"
          "<propertyCollector type=\"PropertyCollector\">ha-property-collector</propertyCollector>"
          "<viewManager type=\"ViewManager\">ViewManager</viewManager>"
          "<about><name>VMware ESXi</name><fullName>VMware ESXi 8.0.2 build-22380479</fullName>"
          "<vendor>VMware, Inc.</vendor><version>8.0.2</version><build>22380479</build>"
          "<apiType>HostAgent</apiType><apiVersion>8.0.2.0</apiVersion></about>"
          "<setting type=\"OptionManager\">HostAgentSettings</setting>"
          "<userDirectory type=\"UserDirectory\">ha-user-directory</userDirectory>"
          "<sessionManager type=\"SessionManager\">{}</sessionManager>"
          "<authorizationManager type=\"AuthorizationManager\">ha-authmgr</authorizationManager>"
          "</returnval></RetrieveServiceContentResponse>",
          xml_text(config.session_manager));
    } else if (method == "Login") {
      std::string_view rest;
      // The arguments must be _this, then userName, then password, in that order and with nothing
      // after.
      if (!this_is(inner, "SessionManager", config.session_manager, rest)) return bad_inner();
      auto user = value_between(rest, "<userName>", "</userName>", rest);
      auto password = user ? value_between(rest, "<password>", "</password>", rest) : std::nullopt;
      if (!user || !password || !rest.empty()) return bad_inner();
      // Wrong credentials get an InvalidLogin fault and create no session.
      if (*user != config.user || *password != config.password) {
        reply(500,
              fault_body("Cannot complete login due to an incorrect user name or password.",
                         "<InvalidLoginFault xmlns=\"urn:vim25\" xsi:type=\"InvalidLogin\"></InvalidLoginFault>"),
              {}, std::nullopt);
        return;
      }
      unsigned char random[20];
      RAND_bytes(random, sizeof random);
      std::string session;
      // 20 random bytes make a 40-character lowercase hex id.
      for (unsigned char b : random) session += fmt::format("{:02x}", b);
      std::string session_cookie = fmt::format("vmware_soap_session=\"{}\"", session);
      {
        std::lock_guard lock(host_.mutex_);
        // The stored form is exactly the cookie a client must send back, quotes included, because
        // lookups compare whole strings.
        host_.sessions_.push_back(session_cookie);
      }
      set_cookie = session_cookie + "; Path=/; HttpOnly; Secure; ";
      // NoSetCookie drops the header and SetCookie sends fault->text instead, but either way the
      // real session stays registered.
      if (fault != nullptr && fault->kind == VimFaultKind::NoSetCookie) set_cookie.reset();
      if (fault != nullptr && fault->kind == VimFaultKind::SetCookie) set_cookie = fault->text;
      content = fmt::format(
          "<LoginResponse xmlns=\"urn:vim25\"><returnval><key>{}</key><userName>{}</userName>"
          "<fullName>Administrator</fullName><loginTime>2024-05-01T10:00:00.000000Z</loginTime>"
          "<lastActiveTime>2024-05-01T10:00:00.000000Z</lastActiveTime><locale>en</locale>"
          "<messageLocale>en</messageLocale><extensionSession>false</extensionSession>"
          "<ipAddress>127.0.0.1</ipAddress><userAgent></userAgent><callCount>0</callCount>"
          "</returnval></LoginResponse>",
          session, xml_text(config.user));
    } else if (method == "RetrieveInternalContent") {
      std::string_view rest;
      if (!this_is(inner, "ServiceInstance", "ServiceInstance", rest) || !rest.empty()) return bad_inner();
      content = fmt::format(
          "<RetrieveInternalContentResponse xmlns=\"urn:vim25\"><returnval>"
          "<nfcService type=\"NfcService\">{}</nfcService>"
          "<serviceManager type=\"InternalServiceInstanceManager\">ha-internal-service-manager</serviceManager>"
          "<hostDistributedVirtualSwitchManager type=\"HostDistributedVirtualSwitchManager\">ha-hostdvsmanager"
          "</hostDistributedVirtualSwitchManager>"
          "</returnval></RetrieveInternalContentResponse>",
          xml_text(config.nfc_service));
    } else if (method == "NfcGetVmFiles") {
      std::string_view rest;
      // The vm element must follow _this directly. An unknown id gets a ManagedObjectNotFound
      // fault rather than a violation.
      if (!this_is(inner, "NfcService", config.nfc_service, rest)) return bad_inner();
      auto vm = value_between(rest, "<vm type=\"VirtualMachine\">", "</vm>", rest);
      if (!vm || !rest.empty()) return bad_inner();
      if (*vm != config.vm_id) {
        reply(500,
              fault_body(fmt::format("The object 'vim.VirtualMachine:{}' has already been deleted or has not been "
                                     "completely created",
                                     *vm),
                         fmt::format("<ManagedObjectNotFoundFault xmlns=\"urn:vim25\" xsi:type=\"ManagedObjectNotFound\">"
                                     "<obj type=\"VirtualMachine\">{}</obj></ManagedObjectNotFoundFault>",
                                     xml_text(*vm))),
              {}, std::nullopt);
        return;
      }
      const NfcTicketAnswer& ticket = config.ticket;
      content = fmt::format(
          "<NfcGetVmFilesResponse xmlns=\"urn:vim25\"><returnval>{}<port>{}</port><sslThumbprint>{}</sslThumbprint>"
          "<service>nfc</service><serviceVersion>1.0</serviceVersion><sessionId>{}</sessionId>"
          "</returnval></NfcGetVmFilesResponse>",
          ticket.host ? fmt::format("<host>{}</host>", xml_text(*ticket.host)) : "", xml_text(ticket.port),
          xml_text(ticket.ssl_thumbprint), xml_text(ticket.session_id));
    } else if (method == "Logout") {
      std::string_view rest;
      if (!this_is(inner, "SessionManager", config.session_manager, rest) || !rest.empty()) return bad_inner();
      {
        std::lock_guard lock(host_.mutex_);
        // *cookie is present here, because reaching this point required authenticated. Every equal
        // entry is removed, ending the session for later requests.
        std::erase(host_.sessions_, *cookie);
      }
      content = "<LogoutResponse xmlns=\"urn:vim25\"></LogoutResponse>";
    } else {
      host_.violation(fmt::format("unknown method {}", method));
      reply(500, fault_body(fmt::format("Unknown method {}", method), ""), {}, std::nullopt);
      return;
    }

    std::string body_text = soap_body(content);
    // MissingElement removes the element named by fault->text from the success body.
    // EmptyElementTag leaves it as <name/>.
    if (fault != nullptr && fault->kind == VimFaultKind::MissingElement) body_text = edit_element(body_text, fault->text, false);
    if (fault != nullptr && fault->kind == VimFaultKind::EmptyElementTag) body_text = edit_element(body_text, fault->text, true);
    // Late only delays the normal reply. EndlessTrailer is delayed the same way before it starts.
    if (fault != nullptr && (fault->kind == VimFaultKind::Late || fault->kind == VimFaultKind::EndlessTrailer)) {
      std::this_thread::sleep_for(fault->delay);
    }
    if (fault != nullptr && fault->kind == VimFaultKind::EndlessTrailer) return endless_trailer(body_text, set_cookie);
    if (fault != nullptr && (fault->kind == VimFaultKind::HeadThenEnd || fault->kind == VimFaultKind::HeadThenSilence)) {
      // Sends the success head, then fault->text as it is, with no Content-Type or body framing.
      // HeadThenEnd then drops the connection; HeadThenSilence first waits for the client to
      // leave.
      if (!write_all(success_head(set_cookie) + fault->text)) return;
      if (fault->kind == VimFaultKind::HeadThenSilence) wait_for_client_to_leave();
      return;
    }
    reply(200, body_text, {}, set_cookie);
  }

  static std::string success_head(const std::optional<std::string>& set_cookie) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (set_cookie) head += fmt::format("Set-Cookie: {}\r\n", *set_cookie);
    return head;
  }

  // Sends a complete chunked body and its last chunk, then trailer fields forever without the
  // blank line that ends them, until the host stops or a write fails.
  void endless_trailer(const std::string& body, const std::optional<std::string>& set_cookie) {
    std::string head = fmt::format(
        "{}Content-Type: text/xml; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n",
        success_head(set_cookie), body.size(), body);
    if (!write_all(head)) return;
    std::string lines;
    for (int i = 0; i < 4096; ++i) lines += fmt::format("X-Trailer-{}: more\r\n", i);
    while (!host_.stopping_ && write_all(lines)) {
    }
  }

  void reply(std::uint16_t status, const std::string& body, std::vector<std::string> extra,
             const std::optional<std::string>& set_cookie) {
    BodyFraming framing = host_.config_.framing;
    // Rotate cycles ContentLength, Chunked and ToEnd across all replies of the host, not per
    // connection, through a counter kept under the mutex.
    if (framing == BodyFraming::Rotate) {
      std::lock_guard lock(host_.mutex_);
      static constexpr BodyFraming turns[] = {BodyFraming::ContentLength, BodyFraming::Chunked, BodyFraming::ToEnd};
      framing = turns[host_.replies_++ % 3];
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nDate: Wed, 01 May 2024 10:00:00 GMT\r\nCache-Control: no-cache\r\n",
                                   status, reason_phrase(status));
    head += "Connection: close\r\n";
    if (set_cookie) head += fmt::format("Set-Cookie: {}\r\n", *set_cookie);
    for (const std::string& line : extra) head += line + "\r\n";
    head += "Content-Type: text/xml; charset=utf-8\r\nX-Frame-Options: DENY\r\n";
    std::string payload;
    if (framing == BodyFraming::ContentLength) {
      head += fmt::format("Content-Length: {}\r\n", body.size());
      payload = body;
    } else if (framing == BodyFraming::Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
      std::string_view rest = body;
      // For a 300-byte body the chunks are 1 byte with ";ext=1", then 100 bytes ("64"), then the
      // remaining 199 in uppercase hex ("C7"), then a last chunk with one trailer field.
      std::size_t sizes[] = {1, 100};
      bool first = true;
      for (std::size_t size : sizes) {
        if (rest.empty()) break;
        size = std::min(size, rest.size());
        payload += fmt::format("{:x}{}\r\n{}\r\n", size, first ? ";ext=1" : "", rest.substr(0, size));
        rest.remove_prefix(size);
        first = false;
      }
      if (!rest.empty()) payload += fmt::format("{:X}\r\n{}\r\n", rest.size(), rest);
      payload += "0\r\nX-Trailer: done\r\n\r\n";
    } else {
      // ToEnd and ToEndNoCloseNotify send no length, so the body ends where the connection ends.
      payload = body;
    }
    head += "\r\n";
    if (!write_all(head + payload)) return;
    if (framing == BodyFraming::ToEnd) {
      // The closing alert marks the end of the body.
      SSL_shutdown(ssl_);
      return;
    }
    // Returning without an alert leaves the worker to close the socket bare.
    if (framing == BodyFraming::ToEndNoCloseNotify) return;
    // The client reads one reply and closes the connection without a closing alert; anything else is a breach.
    std::string more;
    // One more read tells how the client finished. A bare close or TLS error passes, while new
    // data, a closing alert or a timeout of io_timeout is a violation.
    switch (read_some(more)) {
      case ReadEnd::Data: host_.violation("a second request on one connection"); break;
      case ReadEnd::CloseNotify: host_.violation("the client sent a TLS closing alert"); break;
      case ReadEnd::TimedOut: host_.violation("the client kept the connection open"); break;
      case ReadEnd::Eof:
      case ReadEnd::Failed: break;
    }
  }

  VimHost& host_;
  int fd_;
  SSL* ssl_ = nullptr;
};

// The Tls holder exists from construction, so destruction frees the context even when setup
// failed.
VimHost::VimHost(VimHostConfig config) : config_(std::move(config)), tls_(std::make_unique<Tls>()) {}

std::expected<std::unique_ptr<VimHost>, std::string> VimHost::start(VimHostConfig config) {
  // A client may leave before the host's last bytes (a closing alert, say) are out; that must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The constructor is private, so hosts are only made here and are always owned by a unique_ptr.
  std::unique_ptr<VimHost> host(new VimHost(std::move(config)));
  if (auto ready = host->setup(); !ready) return std::unexpected(ready.error());
  // The thread holds a raw pointer. The destructor runs stop, which joins this thread before the
  // object is gone.
  host->acceptor_ = std::thread([raw = host.get()] { raw->accept_loop(); });
  return host;
}

std::expected<void, std::string> VimHost::setup() {
  if (config_.certificate_pem.empty()) {
    testing::TestCert cert = testing::make_self_signed(
        {.common_name = "vim host", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    config_.certificate_pem = cert.cert_pem();
    config_.key_pem = cert.key_pem();
  }
  tls_->context = SSL_CTX_new(TLS_server_method());
  if (tls_->context == nullptr) return std::unexpected("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(tls_->context, TLS1_2_VERSION);
  BIO* cert_bio = BIO_new_mem_buf(config_.certificate_pem.data(), static_cast<int>(config_.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(config_.key_pem.data(), static_cast<int>(config_.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(tls_->context, cert) == 1 &&
                SSL_CTX_use_PrivateKey(tls_->context, key) == 1;
  if (cert != nullptr) {
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    // The DER bytes are kept for sha256_thumbprint, which hashes them on each call.
    if (length > 0) certificate_der_.assign(der, der + length);
    OPENSSL_free(der);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) return std::unexpected("the certificate or key does not load");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname then reads back the actual port.
  address.sin_port = htons(config_.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    return std::unexpected(fmt::format("bind/listen: {}", std::strerror(errno)));
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  return {};
}

void VimHost::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // stopping_ and the wake pipe are both checked after poll, so stop ends the loop even when a
    // connection is waiting.
    if (stopping_ || (fds[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval timeout{};
    // io_timeout is split into seconds and microseconds: 2500 ms gives 2 s and 500000 us. Both
    // directions get it, so blocked reads and writes give up.
    timeout.tv_sec = config_.io_timeout.count() / 1000;
    timeout.tv_usec = static_cast<suseconds_t>((config_.io_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The descriptor is listed before its worker starts, so stop can shut it down at any time
    // while it is served.
    std::lock_guard lock(mutex_);
    live_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      {
        // The inner scope frees the SSL object before the descriptor is closed and unlisted.
        Connection connection(*this, fd);
        connection.run();
      }
      std::lock_guard done(mutex_);
      std::erase(live_fds_, fd);
      ::close(fd);
      // finished_ counts connections served to the end, whatever their outcome, and wakes
      // wait_finished.
      ++finished_;
      changed_.notify_all();
    });
  }
}

void VimHost::violation(std::string what) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(what));
}

std::string VimHost::sha256_thumbprint() const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the certificate's DER encoding; an empty encoding hashes to the digest of no
  // bytes.
  SHA256(certificate_der_.data(), certificate_der_.size(), digest);
  return testing::colon_hex(digest);
}

std::vector<VimRequest> VimHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> VimHost::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

std::size_t VimHost::active_sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t VimHost::connections_open() const {
  std::lock_guard lock(mutex_);
  return live_fds_.size();
}

std::size_t VimHost::connections_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool VimHost::wait_finished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns false when the timeout passes before n connections have finished.
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= n; });
}

void VimHost::stop() {
  // exchange makes stop run only once, whether it is called directly or from the destructor.
  if (stopping_.exchange(true)) return;
  if (wake_fds_[1] >= 0) {
    char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_fds_[1], &byte, 1);
  }
  // The acceptor is joined before workers_ is taken, so no new worker can be added after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutting down live sockets makes blocked reads and writes in the workers return, so the
    // joins below end.
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // The joins run outside the lock, because each worker takes the mutex as it finishes.
  for (std::thread& worker : workers) worker.join();
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // Marking the descriptors closed makes a later stop or the destructor skip closing them again.
  listen_fd_ = wake_fds_[0] = wake_fds_[1] = -1;
}

VimHost::~VimHost() { stop(); }

}  // namespace quenlox
