#pragma once

// The project's own management endpoint for tests: HTTPS on loopback with a certificate made at start, answering
// POST /sdk with the five vim25 calls of a session (RetrieveServiceContent, Login, RetrieveInternalContent,
// NfcGetVmFiles, Logout) in the shape a real host gives them (SOAP namespaces, type attributes, xsi:type in fault
// details), in any of the three HTTP body framings, with faults on demand. It checks every request it receives (the
// head lines, the envelope, the _this element, escaping, the session cookie) with its own plain string code and
// shares nothing with the client in src/management.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenlox {

// How a reply body is delimited.
enum class BodyFraming {
  ContentLength,
  Chunked,             // several chunks, one with an extension, then a trailer
  ToEnd,               // no length: the body ends with the TLS closing alert and the end of the connection
  ToEndNoCloseNotify,  // the same, but the connection ends without the closing alert
  Rotate,              // Content-Length, Chunked and ToEnd in turn, one reply after the other
};

// What NfcGetVmFiles answers. Texts are written into the reply escaped, so a bad port or thumbprint is just another
// text here.
struct NfcTicketAnswer {
  std::optional<std::string> host = "127.0.0.1";  // absent: no host element
  std::string port = "902";
  std::string ssl_thumbprint = "5A:2B:C3:9D:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
  std::string session_id = "52 8f 1a c4 0b 77 e2 19-a0 66 5d 3e 8c 41 f0 2a";
};

enum class VimFaultKind {
  SoapFault,        // HTTP `status` with a SOAP fault whose faultstring is `text`
  HttpStatus,       // HTTP `status` with an HTML body and no fault
  MissingElement,   // the reply lacks the element named `text`
  EmptyElementTag,  // the element named `text` is written as an empty-element tag
  NoSetCookie,      // Login answers without a Set-Cookie header
  SetCookie,        // Login answers with `text` as the whole Set-Cookie value
  RawReply,         // `text` is sent as the whole reply (status line, head and body), then the connection ends
  Silent,           // the call is read and never answered; the host waits for the client to leave
  Late,             // the call takes effect at once (a Login makes its session) and is answered `delay` later
  EndlessTrailer,   // the call takes effect and is answered `delay` later with a chunked body, its last chunk, then
                    // trailer lines as fast as they go, without end, until the client leaves (a Login's head names
                    // its session)
  // The call takes effect and its answer begins as a success: the status line 200 and, for a Login, the Set-Cookie
  // of its session; `text` follows as it stands (the rest of the head, its end, the start of a body). Then:
  HeadThenEnd,      // the connection ends, without the TLS closing alert
  HeadThenSilence,  // nothing more; the host waits for the client to leave
};

struct VimFault {
  std::string method;  // the call it strikes: "Login", "NfcGetVmFiles", ...
  VimFaultKind kind = VimFaultKind::SoapFault;
  std::string text{};
  std::uint16_t status = 500;
  std::chrono::milliseconds delay{0};
};

struct VimHostConfig {
  std::string user = "root";
  std::string password = "secret";
  std::string vm_id = "vm-1";
  NfcTicketAnswer ticket{};
  // Managed object ids the host hands out; the client sends them back (escaped) as _this values.
  std::string session_manager = "ha-sessionmgr";
  std::string nfc_service = "ha-nfc-service";
  BodyFraming framing = BodyFraming::ContentLength;
  std::vector<VimFault> faults{};
  // PEM certificate and key; made at start (self-signed, for localhost and 127.0.0.1) when empty.
  std::string certificate_pem{};
  std::string key_pem{};
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::chrono::milliseconds io_timeout{10000};
  // Every TLS handshake is left unanswered: the host reads the client's hello and waits for it to leave.
  bool silent_handshake = false;
};

// One request as received: the method, the Cookie value (absent when the request had none) and the method
// element's content exactly as sent.
struct VimRequest {
  std::string method;
  std::optional<std::string> cookie;
  std::string inner;
};

class VimHost {
 public:
  // Listens on 127.0.0.1 and serves every connection on its own thread until stopped.
  static std::expected<std::unique_ptr<VimHost>, std::string> start(VimHostConfig config);
  ~VimHost();
  VimHost(const VimHost&) = delete;
  VimHost& operator=(const VimHost&) = delete;

  std::uint16_t port() const { return port_; }
  const VimHostConfig& config() const { return config_; }
  const std::vector<std::uint8_t>& certificate_der() const { return certificate_der_; }
  // Upper-case colon-separated hex of the certificate's SHA-256 digest.
  std::string sha256_thumbprint() const;

  // Every request so far, and every breach by the client ("" when none): a malformed request, an unescaped value,
  // a missing or stale cookie, a second request or a TLS closing alert on a connection, a connection left open.
  std::vector<VimRequest> requests() const;
  std::vector<std::string> violations() const;
  std::size_t active_sessions() const;
  std::size_t connections_open() const;
  std::size_t connections_finished() const;
  // Waits until at least n connections have ended; false on time-out.
  bool wait_finished(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops listening, cuts every open connection and joins the threads.
  void stop();

 private:
  class Connection;
  explicit VimHost(VimHostConfig config);
  std::expected<void, std::string> setup();
  void accept_loop();
  void violation(std::string what);

  VimHostConfig config_;
  std::vector<std::uint8_t> certificate_der_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::vector<int> live_fds_;
  std::vector<VimRequest> requests_;
  std::vector<std::string> violations_;
  std::vector<std::string> sessions_;
  std::size_t replies_ = 0;
  std::size_t finished_ = 0;
};

}  // namespace quenlox
