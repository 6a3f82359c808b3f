#pragma once

// A TLS server for tests on 127.0.0.1 (OpenSSL), answering connections one after another on its own thread until it
// is dropped.
//
//   TestCert cert = make_self_signed(CertSpec().dns("localhost"));
//   TlsServerOptions options(&cert);
//   TlsServer server(options);
//   ... connect to server.port(), run a client handshake, write and read (the default session echoes) ...
//   std::vector<TlsServerConnection> seen = server.wait_for(1);  // once the client has dropped its connection

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/certs.hpp"

namespace quenlox::testing {

struct TlsServerOptions {
  explicit TlsServerOptions(const TestCert* presented = nullptr) : certificate(presented) {}

  const TestCert* certificate = nullptr;   // the certificate presented (not needed with close_after_client_hello)
  std::vector<const TestCert*> chain;      // certificates sent after it, for example an intermediate
  bool wrong_key = false;                   // sign with a key that is not the certificate's (EC certificates only)
  bool request_client_certificate = false;  // ask for one, accept a client that sends none
  bool close_after_client_hello = false;    // read the first bytes of the client, then close without a word
  int max_version = 0;                      // e.g. TLS1_2_VERSION; 0 allows TLS 1.3
  // What happens after a successful handshake; the connection is closed (without close_notify) when it returns.
  // The default echoes every byte until the client ends the connection and records whether a close_notify came.
  std::function<void(SSL*)> session;
};

// What the server saw on one connection, recorded once the connection ended.
struct TlsServerConnection {
  bool handshake_ok = false;
  bool resumed = false;
  std::string server_name;  // the server name indication, empty when none was sent
  int version = 0;          // TLS1_2_VERSION or TLS1_3_VERSION
  bool close_notify = false;
  std::size_t client_hello_bytes = 0;  // with close_after_client_hello: the bytes read before closing
};

class TlsServer {
 public:
  explicit TlsServer(TlsServerOptions options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits (10 seconds at most) until `count` connections have ended, then returns all records so far.
  std::vector<TlsServerConnection> wait_for(std::size_t count);

 private:
  void run();
  TlsServerConnection serve(int fd);

  TlsServerOptions options_;
  SSL_CTX* context_ = nullptr;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TlsServerConnection> connections_;
  int current_fd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quenlox::testing
