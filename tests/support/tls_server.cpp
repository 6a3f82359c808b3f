/*
 * Runs a TLS test server on an ephemeral loopback port. The constructor builds the OpenSSL context
 * and the listening socket, then starts run on its own thread. run accepts one connection at a
 * time and hands it to serve, then appends the resulting TlsServerConnection under the mutex and
 * wakes wait_for. The destructor ends the loop: it sets stopping_, shuts down the connection in
 * progress, writes a byte to the wake pipe, and joins the thread.
 */
#include "support/tls_server.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenlox::testing {

namespace {

// Any setup failure aborts the test program, since the constructor has no way to return an error.
[[noreturn]] void fail(std::string_view what) {
  fmt::print(stderr, "tls_server: {} failed\n", what);
  std::abort();
}

// Verify callback that accepts every certificate a client presents. With SSL_VERIFY_PEER alone,
// without the fail-if-no-certificate flag, a client that sends none still passes.
int accept_any(int, X509_STORE_CTX*) { return 1; }

// The certificate key's public point with another private scalar: OpenSSL takes it as the certificate's key (it
// compares public halves only), but every signature made with it fails to verify.
PkeyPtr mismatched_key(EVP_PKEY* real) {
  // Only the private scalar of this fresh key is used; its public half is discarded.
  PkeyPtr stranger = make_key(KeyType::Ec);
  unsigned char point[256];
  std::size_t point_length = 0;
  BIGNUM* scalar = nullptr;
  // Reading the public key as an octet-string point works for EC keys. An RSA certificate key
  // fails here and aborts.
  if (EVP_PKEY_get_octet_string_param(real, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_length) != 1 ||
      EVP_PKEY_get_bn_param(stranger.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) {
    fail("reading an EC key");
  }
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  // The group is fixed to prime256v1, so the certificate's point must lie on that curve for the
  // key to build.
  OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point, point_length);
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, scalar);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* made = nullptr;
  if (params == nullptr || context == nullptr || EVP_PKEY_fromdata_init(context) != 1 ||
      EVP_PKEY_fromdata(context, &made, EVP_PKEY_KEYPAIR, params) != 1) {
    fail("EVP_PKEY_fromdata");
  }
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  // The copied scalar is wiped as it is freed.
  BN_clear_free(scalar);
  return PkeyPtr(made);
}

// The default session writes back each piece as soon as it is read.
void echo(SSL* ssl, TlsServerConnection& record) {
  char buffer[4096];
  for (;;) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) {
      // close_notify is true only when the client ended with a TLS closing alert
      // (SSL_ERROR_ZERO_RETURN). A plain TCP close or a read timeout leaves it false.
      record.close_notify = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
      return;
    }
    std::size_t written = 0;
    // A failed write ends the session and leaves close_notify false.
    if (SSL_write_ex(ssl, buffer, got, &written) != 1) return;
  }
}

}  // namespace

TlsServer::TlsServer(TlsServerOptions options) : options_(std::move(options)) {
  // OpenSSL writes to the socket with write(); a client that left must not kill the test program (the tool itself
  // ignores SIGPIPE too).
  ::signal(SIGPIPE, SIG_IGN);
  // close_after_client_hello never runs a handshake, so that mode builds no context and needs no
  // certificate.
  if (!options_.close_after_client_hello) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr) fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    // 0 leaves the upper bound at the library's highest version.
    if (options_.max_version != 0) SSL_CTX_set_max_proto_version(context_, options_.max_version);
    static const unsigned char id[] = "quenlox-test";
    // The session id context (without the trailing NUL) lets sessions cached by this context be
    // resumed, which record.resumed reports.
    SSL_CTX_set_session_id_context(context_, id, sizeof id - 1);
    if (options_.certificate == nullptr) fail("a certificate");
    STACK_OF(X509)* chain = sk_X509_new_null();
    // Each extra certificate gets one more reference before it is pushed, because sk_X509_pop_free
    // below drops one reference per entry.
    for (const TestCert* extra : options_.chain) {
      X509_up_ref(extra->cert.get());
      sk_X509_push(chain, extra->cert.get());
    }
    PkeyPtr forged;
    // forged must outlive SSL_CTX_use_cert_and_key, so it is held in this scope rather than in a
    // temporary.
    if (options_.wrong_key) forged = mismatched_key(options_.certificate->key.get());
    EVP_PKEY* key = forged ? forged.get() : options_.certificate->key.get();
    if (SSL_CTX_use_cert_and_key(context_, options_.certificate->cert.get(), key, chain, 1) != 1) {
      fail("SSL_CTX_use_cert_and_key");
    }
    sk_X509_pop_free(chain, X509_free);
    if (options_.request_client_certificate) SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, accept_any);
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address leaves port 0, so the kernel picks an ephemeral port and getsockname reads
  // it back. The pipe is the wake channel the destructor writes to.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    fail("listening socket");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, so run only sees fully set-up members.
  thread_ = std::thread([this] { run(); });
}

TlsServer::~TlsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down under the mutex stops serve's blocking reads. run clears current_fd_ under the
    // same mutex before closing the descriptor, so a closed and reused descriptor is never hit.
    if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
  }
  char byte = 0;
  // One byte makes wake_[0] readable, and run returns at its next poll.
  [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  SSL_CTX_free(context_);
}

std::vector<TlsServerConnection> TlsServer::wait_for(std::size_t count) {
  std::unique_lock lock(mutex_);
  // After 10 seconds this returns whatever has been recorded, possibly fewer than count records.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connections_.size() >= count; });
  return connections_;
}

void TlsServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe wins over a pending connection, so nothing more is accepted once the
    // destructor has written to it.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      // Catches a stop that arrived between poll and accept: the new connection is closed
      // unserved.
      if (stopping_) {
        ::close(fd);
        return;
      }
      current_fd_ = fd;
    }
    // A client that stalls must not hold the test forever.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // serve runs outside the lock, so wait_for and the destructor can take the mutex meanwhile.
    TlsServerConnection record = serve(fd);
    std::lock_guard lock(mutex_);
    current_fd_ = -1;
    ::close(fd);
    connections_.push_back(std::move(record));
    changed_.notify_all();
  }
}

TlsServerConnection TlsServer::serve(int fd) {
  TlsServerConnection record;
  if (options_.close_after_client_hello) {
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A closed connection or a receive timeout (got <= 0) records 0 bytes.
    record.client_hello_bytes = got > 0 ? static_cast<std::size_t>(got) : 0;
    return record;
  }
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) fail("SSL_new");
  SSL_set_fd(ssl, fd);
  // A failed handshake leaves handshake_ok false and skips the session entirely.
  if (SSL_accept(ssl) == 1) {
    record.handshake_ok = true;
    record.resumed = SSL_session_reused(ssl) == 1;
    record.version = SSL_version(ssl);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) record.server_name = name;
    if (options_.session) {
      options_.session(ssl);
      // With a custom session, close_notify reflects whether OpenSSL saw the client's closing
      // alert while the callback ran.
      record.close_notify = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
    } else {
      echo(ssl, record);
    }
  }
  // Flag the end as orderly without sending anything, so that OpenSSL keeps the session for resumption.
  SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl);
  // Clears this thread's OpenSSL error queue, so errors from this connection do not affect
  // SSL_get_error on the next one.
  ERR_clear_error();
  return record;
}

}  // namespace quenlox::testing
