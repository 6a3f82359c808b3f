/*
 * Drives the TLS client end to end against an in-process test server on the loopback interface. It
 * covers pinned and CA-bundle trust, trust anchors from the environment, resumption and its cache,
 * how the end of a session is reported, handshake failures and timeouts, limits on post-handshake
 * floods, read-ahead, probing and the pin Verifier. Each test makes certificates, starts a
 * TlsServer whose options shape the host, connects a Socket and runs tls_handshake over it.
 * server.wait_for then reports what the host saw of each connection, in order.
 */
#include "transport/tls_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "support/certs.hpp"
#include "support/tls_server.hpp"
#include "transport/tcp.hpp"
#include "transport/thumbprint.hpp"
#include "transport/tls_config.hpp"

namespace quenlox {
namespace {

using testing::CertSpec;
using testing::TempDir;
using testing::TestCert;
using testing::TlsServer;
using testing::TlsServerConnection;
using testing::TlsServerOptions;

// Digests the certificate's DER, renders it with hex_colon and parses it back, so the pin goes
// through the same parser as a typed one.
Thumbprint pin_of(const TestCert& cert, DigestAlgorithm algorithm) {
  std::string_view name = algorithm == DigestAlgorithm::Sha1 ? "sha1" : "sha256";
  auto pin = parse_thumbprint(algorithm, name, hex_colon(digest_of(algorithm, cert.der()).view()));
  EXPECT_TRUE(pin);
  return *pin;
}

// A failed build is reported with its message.
TlsClient client_for(const TrustMode& trust) {
  auto client = build_tls_client(trust);
  EXPECT_TRUE(client) << client.error().message();
  return *client;
}

Socket connect_to(const TlsServer& server) {
  // The server listens on the IPv4 loopback address; the host name given to the handshake is
  // separate from it.
  auto socket = connect_tcp("127.0.0.1", server.port());
  EXPECT_TRUE(socket) << socket.error().message();
  return std::move(*socket);
}

std::string read_text(Stream& stream, std::size_t count) {
  std::string out(count, '\0');
  // read_exact fills the whole buffer or fails, so a short reply shows up as an error.
  auto done = stream.read_exact({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  EXPECT_TRUE(done) << (done ? "" : done.error().text());
  return out;
}

// Handshake, one echoed message (which also takes in TLS 1.3 tickets), then drop the session and the socket.
std::expected<void, TlsError> exchange(const TlsClient& client, const TlsServer& server,
                                       std::string_view host = "localhost") {
  Socket socket = connect_to(server);
  // host is both the server name the client sends and, with a CA bundle, the name the certificate
  // is checked against.
  auto session = tls_handshake(client, socket, host);
  if (!session) return std::unexpected(std::move(session.error()));
  Stream& stream = *session;
  const std::string ping = "ping";
  EXPECT_TRUE(stream.write_all({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}));
  EXPECT_TRUE(stream.flush());
  EXPECT_EQ(read_text(stream, ping.size()), ping);
  // Returning destroys the session, then the socket; as TlsSessionEnd shows, no close_notify is
  // sent.
  return {};
}

// One session with a host that sends `reply` and then ends the session: what the read after the reply returns.
std::expected<std::size_t, IoError> read_past_reply(const TlsClient& client, const TlsServer& server,
                                                    std::string_view reply) {
  Socket socket = connect_to(server);
  auto session = tls_handshake(client, socket, "localhost");
  // A handshake failure is folded into an IoError of kind Other, so it can never pass for an end.
  if (!session) return std::unexpected(IoError::with_message(IoErrorKind::Other, session.error().message()));
  Stream& stream = *session;
  EXPECT_EQ(read_text(stream, reply.size()), reply);
  std::uint8_t byte;
  // After the whole reply, a one-byte read can only return the end or an error.
  return stream.read_some({&byte, 1});
}

// Whether a read saw the host's end: 0 bytes after its close_notify, else the socket's end without one.
::testing::AssertionResult is_end(const std::expected<std::size_t, IoError>& read, bool orderly) {
  if (orderly) {
    if (!read) return ::testing::AssertionFailure() << read.error().text();
    if (*read != 0) return ::testing::AssertionFailure() << *read << " bytes read";
    return ::testing::AssertionSuccess();
  }
  if (read) return ::testing::AssertionFailure() << *read << " bytes read, no error";
  // Both the kind and its text must match, so an error of the right kind with another message
  // still fails.
  if (read.error().kind != IoErrorKind::UnexpectedEof || io_error_text(read.error()) != "unexpected end of file") {
    return ::testing::AssertionFailure() << io_error_text(read.error());
  }
  return ::testing::AssertionSuccess();
}

// Sets or removes an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv or unsetenv can change the storage getenv pointed
    // into.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as given, so the name must outlive the object; every use here passes a string literal.
  const char* name_;
  // Empty when the variable was unset, which makes the destructor remove it instead of setting it.
  std::optional<std::string> old_;
};

TEST(TlsPin, AcceptsSelfSignedExpiredWrongNameCertificate) {
  // A CA bundle would refuse this certificate three ways: no issuer, past validity, and a name
  // other than localhost.
  TestCert cert = make_self_signed(CertSpec().dns("elsewhere.example").expired());
  TlsServerOptions options(&cert);
  TlsServer server(options);
  for (DigestAlgorithm algorithm : {DigestAlgorithm::Sha256, DigestAlgorithm::Sha1}) {
    // A fresh client per algorithm, so each connection is a full handshake that presents the
    // certificate.
    TlsClient client = client_for(TrustMode::pin(pin_of(cert, algorithm)));
    Socket socket = connect_to(server);
    auto session = tls_handshake(client, socket, "localhost");
    ASSERT_TRUE(session) << session.error().message();
    auto parameters = negotiated_parameters(*session);
    ASSERT_TRUE(parameters);
    // With no cap on the version, the test server negotiates TLS 1.3 with this suite.
    EXPECT_EQ(protocol_version_text(parameters->first), "TLSv1_3");
    EXPECT_EQ(cipher_suite_text(parameters->second), "TLS13_AES_256_GCM_SHA384");
    EXPECT_EQ(peer_certificate(*session), cert.der());
    // The pin client's Verifier records the DER it was shown.
    EXPECT_EQ(client.verifier->presented(), cert.der());
  }
  std::vector<TlsServerConnection> seen = server.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  // The pin client still sends the host name as server name indication.
  EXPECT_EQ(seen[0].server_name, "localhost");
}

TEST(TlsPin, WrongPinNamesThePresentedDigest) {
  TestCert cert = make_self_signed(CertSpec().dns("localhost"));
  TestCert other = make_self_signed(CertSpec().dns("localhost"));
  TlsServerOptions options(&cert);
  TlsServer server(options);
  // A pin for another certificate of the same name, so only the digest tells them apart.
  Thumbprint pin = pin_of(other, DigestAlgorithm::Sha1);
  TlsClient client = client_for(TrustMode::pin(pin));
  auto failed = exchange(client, server);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TlsError::Kind::ThumbprintMismatch);
  EXPECT_EQ(failed.error().message(),
            fmt::format("certificate thumbprint mismatch: expected sha1:{}, the host presented {}",
                        sha1_thumbprint_text(other.der()), sha1_thumbprint_text(cert.der())));
  // The presented certificate is recorded even though it was refused.
  EXPECT_EQ(client.verifier->presented(), cert.der());
  // The host's side of the handshake fails as well.
  EXPECT_FALSE(server.wait_for(1).at(0).handshake_ok);
}

TEST(TlsPin, HostWithoutTheCertificateKeyFails) {
  TestCert cert = make_self_signed(CertSpec().dns("localhost"));
  for (int version : {0, TLS1_2_VERSION}) {
    TlsServerOptions options(&cert);
    // The host presents the pinned certificate but signs with another key, so the pin matches and
    // the handshake signature check still fails. Version 0 leaves the version uncapped, which
    // gives TLS 1.3.
    options.wrong_key = true;
    options.max_version = version;
    TlsServer server(options);
    auto pinned = exchange(client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha256))), server);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().message(), "tls handshake failed: bad signature") << version;
    Socket socket = connect_to(server);
    // Probing takes any certificate but still needs a sound handshake, so it fails too.
    auto probed = probe_host_certificate(socket, "localhost");
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().kind, TlsError::Kind::Handshake) << probed.error().message();
  }
}

TEST(TlsBundle, ChainToTheCaAndTheNameChecked) {
  TestCert ca = make_self_signed(CertSpec().common("test root").ca());
  // A two-level chain: the client trusts only the root, so the host must send the intermediate
  // listed in chain.
  TestCert intermediate = make_issued(CertSpec().common("test intermediate").ca(), ca);
  TestCert leaf = make_issued(CertSpec().dns("localhost").ip("127.0.0.1"), intermediate);
  TlsServerOptions options(&leaf);
  options.chain = {&intermediate};
  TlsServer server(options);
  TlsClient client = client_for(TrustMode::bundle({ca.der()}));

  EXPECT_TRUE(exchange(client, server, "localhost"));
  // The leaf also names the address, so connecting by address passes the name check.
  EXPECT_TRUE(exchange(client, server, "127.0.0.1"));
  auto wrong = exchange(client, server, "other.example");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "tls handshake failed: invalid peer certificate: hostname mismatch");
  // Bundle trust builds no Verifier.
  EXPECT_EQ(client.verifier, nullptr);

  std::vector<TlsServerConnection> seen = server.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].server_name, "localhost");
  EXPECT_EQ(seen[1].server_name, "");  // no server name indication for an address
}

TEST(TlsBundle, ExpiredOrUntrustedCertificatesFail) {
  TestCert ca = make_self_signed(CertSpec().ca());
  // Issued by the trusted CA, but expired.
  TestCert expired = make_issued(CertSpec().dns("localhost").expired(), ca);
  // Right name and dates, but from an issuer the client does not trust.
  TestCert self_signed = make_self_signed(CertSpec().dns("localhost"));
  // One client serves both rows, since its trust does not change.
  TlsClient client = client_for(TrustMode::bundle({ca.der()}));
  struct Case {
    const TestCert* cert;
    std::string text;
  };
  const Case cases[] = {
      {&expired, "tls handshake failed: invalid peer certificate: certificate has expired"},
      {&self_signed, "tls handshake failed: invalid peer certificate: self-signed certificate"},
  };
  for (const Case& c : cases) {
    TlsServerOptions options(c.cert);
    TlsServer server(options);
    auto failed = exchange(client, server);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.text);
  }
}

TEST(TlsTrust, NoTrustAnchorTexts) {
  TempDir dir;
  // With no certificate directory, only SSL_CERT_FILE decides what the system store holds.
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  std::string missing = dir.path() + "/missing.pem";
  // A PEM block whose body is not a certificate.
  std::string unusable = dir.write("unusable.pem", "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n");
  struct Case {
    std::optional<std::string> cert_file;
    TrustMode trust;
    std::string text;
  };
  const Case cases[] = {
      {missing, TrustMode::system_store(),
       "no trust anchor: failed to read PEM from file: No such file or directory (os error 2) at '" + missing + "'"},
      {unusable, TrustMode::system_store(), "no trust anchor: the system store holds no certificate"},
      {std::nullopt, TrustMode::bundle({}), "no trust anchor: the bundle holds no certificate"},
      {std::nullopt, TrustMode::bundle({{0x30, 0x03, 0x02, 0x01, 0x01}}),
       "no trust anchor: the bundle holds no certificate"},
  };
  for (const Case& c : cases) {
    // Set for each row and restored when the row ends.
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    auto client = build_tls_client(c.trust);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, TlsError::Kind::NoTrustAnchor);
    EXPECT_EQ(client.error().message(), c.text);
  }
  TestCert ca = make_self_signed(CertSpec().ca());
  // Entries that fail to parse, an empty one included, are passed over as long as one certificate
  // loads.
  EXPECT_TRUE(build_tls_client(TrustMode::bundle({{0x01}, ca.der(), {}})));
}

TEST(TlsTrust, SystemStoreFromSslCertFileOrDir) {
  TestCert ca = make_self_signed(CertSpec().ca());
  TestCert leaf = make_issued(CertSpec().dns("localhost"), ca);
  TlsServerOptions options(&leaf);
  TlsServer server(options);
  TempDir dir;
  // The CA goes as PEM where the system store is told to look.
  std::string file = dir.write("ca.pem", ca.cert_pem());
  {
    ScopedEnv cert_file("SSL_CERT_FILE", file);
    ScopedEnv cert_dir("SSL_CERT_DIR", std::nullopt);
    EXPECT_TRUE(exchange(client_for(TrustMode::system_store()), server));
  }
  {
    ScopedEnv cert_file("SSL_CERT_FILE", std::nullopt);
    // A path list with an empty entry and a missing directory before the real one; the anchor is
    // still found.
    ScopedEnv cert_dir("SSL_CERT_DIR", ":" + dir.path() + "/none:" + dir.path());
    EXPECT_TRUE(exchange(client_for(TrustMode::system_store()), server));
  }
}

TEST(TlsResumption, SecondHandshakeFromOneClientResumes) {
  TestCert cert = make_self_signed(CertSpec().dns("localhost"));
  for (int version : {0, TLS1_2_VERSION}) {
    TlsServerOptions options(&cert);
    options.max_version = version;
    TlsServer server(options);
    TlsClient client = client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha1)));
    ASSERT_TRUE(exchange(client, server));
    // The second handshake from the same client resumes from its cache.
    ASSERT_TRUE(exchange(client, server));
    // A new client with an equal pin starts with an empty cache.
    ASSERT_TRUE(exchange(client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha1))), server));
    std::vector<TlsServerConnection> seen = server.wait_for(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].version, version == 0 ? TLS1_3_VERSION : TLS1_2_VERSION);
    EXPECT_FALSE(seen[0].resumed);
    EXPECT_TRUE(seen[1].resumed) << version;
    EXPECT_FALSE(seen[2].resumed);  // another client has its own cache

    // A resumed handshake presents no certificate, so the Verifier keeps the one it saw.
    EXPECT_EQ(client.verifier->presented(), cert.der());
  }
}

// A host that frames each reply by closing the connection without close_notify: the client reads to the end and
// meets an unexpected end of file, which must not cost the next call its resumption.
TEST(TlsResumption, ResumesAfterAnEndWithoutCloseNotify) {
  TestCert cert = make_self_signed(CertSpec().dns("localhost"));
  for (int version : {0, TLS1_2_VERSION}) {
    TlsServerOptions options(&cert);
    options.max_version = version;
    // The host writes the reply and returns, closing the connection with no close_notify.
    options.session = [](SSL* ssl) { SSL_write(ssl, "reply", 5); };
    TlsServer server(options);
    TlsClient client = client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha1)));
    for (int call = 0; call < 3; ++call) {
      auto end = read_past_reply(client, server, "reply");
      ASSERT_FALSE(end);
      // Each call ends this way, yet calls 2 and 3 still resume, as seen below.
      EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof) << end.error().text();
    }
    std::vector<TlsServerConnection> seen = server.wait_for(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].resumed);
    EXPECT_TRUE(seen[1].resumed) << version;
    EXPECT_TRUE(seen[2].resumed) << version;
  }
}

TEST(TlsResumption, CacheKeepsTheNewest256NamesAndTls13TicketsOnce) {
  // Tests the session cache directly, without a host.
  auto config = new_tls_config();
  ASSERT_TRUE(config);
  // A bare session with a fixed id and the given protocol version; the last steps show that the
  // version changes how the cache hands it out.
  const auto session = [](int version) {
    SSL_SESSION* made = SSL_SESSION_new();
    const unsigned char id[] = {1, 2, 3};
    SSL_SESSION_set1_id(made, id, sizeof id);
    SSL_SESSION_set_protocol_version(made, version);
    return made;
  };
  // 257 names: one more than the cache keeps, so host0, the oldest, is evicted.
  for (int i = 0; i <= 256; ++i) (*config)->remember(fmt::format("host{}", i), session(TLS1_2_VERSION));
  EXPECT_EQ((*config)->recall("host0"), nullptr);
  // A TLS 1.2 session can be recalled again and again, and host256 is the newest. The caller frees
  // each recalled session; those passed to remember are not freed here.
  for (const char* name : {"host1", "host1", "host256"}) {
    SSL_SESSION* kept = (*config)->recall(name);
    EXPECT_NE(kept, nullptr) << name;
    SSL_SESSION_free(kept);
  }
  (*config)->remember("host1", session(TLS1_3_VERSION));  // replaces the name's entry
  SSL_SESSION* ticket = (*config)->recall("host1");
  EXPECT_NE(ticket, nullptr);
  SSL_SESSION_free(ticket);
  // A TLS 1.3 ticket is handed out once and then dropped, so the second recall finds nothing.
  EXPECT_EQ((*config)->recall("host1"), nullptr);
}

TEST(TlsSessionEnd, NoCloseNotifyLeavesTheTool) {
  TestCert cert = make_self_signed(CertSpec().dns("localhost"));
  TlsServerOptions options(&cert);
  TlsServer server(options);
  // exchange drops the session without shutting it down.
  ASSERT_TRUE(exchange(client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha256))), server));

  // The same server does see a close_notify when a client sends one.
  {
    Socket socket = connect_to(server);
    // A bare OpenSSL client with default context settings, which do not verify the certificate,
    // used only to send a close_notify.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, socket.fd());
    ASSERT_EQ(SSL_connect(ssl), 1);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  std::vector<TlsServerConnection> seen = server.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].handshake_ok);
  EXPECT_FALSE(seen[0].close_notify);
  // So the missing close_notify of the first connection comes from the client, not the host.
  EXPECT_TRUE(seen[1].close_notify);
}

// The host's end, orderly or not, is told apart from a failure; an error that some other call left on the thread's
// queue before the read is not taken for the read's own.
TEST(TlsSessionEnd, HostEndingWithOrWithoutCloseNotify) {
  TestCert cert = make_self_signed(CertSpec().dns("localhost"));
  TlsClient client = client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha256)));
  for (bool orderly : {true, false}) {
    for (bool error_left : {false, true}) {
      SCOPED_TRACE(fmt::format("orderly {}, an error left on the thread {}", orderly, error_left));
      TlsServerOptions options(&cert);
      options.session = [orderly](SSL* ssl) {
        SSL_write(ssl, "bye", 3);
        // Without SSL_shutdown the handler returns and the connection closes with no close_notify.
        if (orderly) SSL_shutdown(ssl);
      };
      TlsServer server(options);
      Socket socket = connect_to(server);
      auto session = tls_handshake(client, socket, "localhost");
      ASSERT_TRUE(session) << session.error().message();
      EXPECT_EQ(read_text(*session, 3), "bye");
      // Leaves an unrelated error on this thread's OpenSSL queue before the read.
      if (error_left) ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
      std::uint8_t byte;
      EXPECT_TRUE(is_end(session->read({&byte, 1}), orderly));
      // After the read the queue is empty, so the planted error is not left behind for a later
      // call.
      EXPECT_EQ(ERR_peek_error(), 0u);
    }
  }
}

TEST(TlsSessionEnd, SecondSessionOnTheSameSocketResumesTheFirst) {
  TestCert cert = make_self_signed(CertSpec().dns("localhost"));
  std::atomic<int> second{-1};  // -1: no second handshake, 0: full, 1: resumed
  TlsServerOptions options(&cert);
  // Runs on the host after the first handshake. It echoes four bytes, then starts a second server
  // session on the same descriptor and context, so a cached session can resume.
  options.session = [&second](SSL* first) {
    char buffer[4];
    if (SSL_read(first, buffer, 4) != 4 || SSL_write(first, buffer, 4) != 4) return;
    SSL* next = SSL_new(SSL_get_SSL_CTX(first));
    SSL_set_fd(next, SSL_get_fd(first));
    if (SSL_accept(next) == 1) {
      second = SSL_session_reused(next);
      SSL_write(next, "two", 3);
    }
    SSL_set_shutdown(next, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(next);
  };
  TlsServer server(options);
  TlsClient client = client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha1)));
  Socket socket = connect_to(server);
  {
    // The first session lives only in this block; destroying it writes nothing, so the host's
    // second accept reads the new ClientHello next.
    auto first = tls_handshake(client, socket, "localhost");
    ASSERT_TRUE(first) << first.error().message();
    Stream& stream = *first;
    const std::string ping = "ping";
    ASSERT_TRUE(stream.write_all({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}));
    EXPECT_EQ(read_text(stream, 4), "ping");
  }
  auto next = tls_handshake(client, socket, "localhost");
  ASSERT_TRUE(next) << next.error().message();
  Stream& stream = *next;
  EXPECT_EQ(read_text(stream, 3), "two");
  // The host saw the second handshake resume the first one's session.
  EXPECT_EQ(second, 1);
}

TEST(TlsHandshake, HostClosingAfterClientHello) {
  TestCert cert = make_self_signed(CertSpec());
  // No certificate: the host closes before it would need one.
  TlsServerOptions options;
  options.close_after_client_hello = true;
  TlsServer server(options);
  auto failed = exchange(client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha1))), server);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TlsError::Kind::Handshake);
  EXPECT_EQ(failed.error().message(), "tls handshake failed: unexpected end of file");
  // The client did send its hello before the host closed.
  EXPECT_GT(server.wait_for(1).at(0).client_hello_bytes, 0u);
}

TEST(TlsHandshake, ServerAskingForAClientCertificateStillCompletes) {
  TestCert cert = make_self_signed(CertSpec().dns("localhost"));
  TlsServerOptions options(&cert);
  // The client has no certificate to send and completes anyway.
  options.request_client_certificate = true;
  TlsServer server(options);
  EXPECT_TRUE(exchange(client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha256))), server));
}

// A bare listener: the kernel completes the connection, nobody ever answers.
struct SilentPeer {
  // Bound below to the IPv4 loopback with port 0, so the kernel picks a free port, which
  // getsockname reads back.
  Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  SilentPeer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket.fd(), 4);
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname reports the port in network byte order.
    port = ntohs(address.sin_port);
  }
};

TEST(TlsHandshake, InvalidHostNameBeforeAnyByteIsSent) {
  SilentPeer peer;
  // The listen backlog completes the connection without any accept.
  auto socket = connect_tcp("127.0.0.1", peer.port);
  ASSERT_TRUE(socket);
  TestCert cert = make_self_signed(CertSpec());
  TlsClient client = client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha1)));
  // Each name is rejected before the handshake writes anything, so the same socket serves all
  // three.
  for (std::string_view host : {"bad host", "", "a..b"}) {
    auto failed = tls_handshake(client, *socket, host);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "invalid host name: invalid dns name");
  }
  Socket accepted(::accept(peer.socket.fd(), nullptr, nullptr));
  char byte;
  // A nonblocking receive on the accepted side finds no data: not one byte of a ClientHello was
  // sent.
  EXPECT_EQ(::recv(accepted.fd(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(TlsHandshake, SilentHostTimesOut) {
  SilentPeer peer;
  auto socket = connect_tcp("127.0.0.1", peer.port, {std::chrono::milliseconds(1000), std::chrono::milliseconds(200)});
  ASSERT_TRUE(socket);
  TestCert cert = make_self_signed(CertSpec());
  // An address literal passes the name check, so the failure comes from the silent host.
  auto failed = tls_handshake(client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha1))), *socket, "::1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TlsError::Kind::Handshake);
  // The socket's would-block error is reported as a timeout.
  EXPECT_EQ(failed.error().message(), "tls handshake failed: timed out");
}

// A host that sends TLS 1.3 messages after the handshake without end (session tickets, key updates), all as fast as
// they go, would keep the library from ever returning, since it takes each in silently: a read takes a bounded
// number of bytes. A host that puts one byte of application data after each flood of a little less than that would
// keep the reads going instead, one byte each: the session takes a bounded number of bytes of such messages in all,
// so the first flood, though near that bound, passes and the second fails. (The host stops at 4 MiB, where reads
// without the bounds would go on.)
TEST(TlsSessionFlood, PostHandshakeMessagesWithoutEndFailTheRead) {
  TestCert cert = make_self_signed(CertSpec().dns("localhost"));
  TlsClient client = client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha256)));
  const std::function<int(SSL*)> ticket = [](SSL* ssl) { return SSL_new_session_ticket(ssl); };
  const std::function<int(SSL*)> key_update = [](SSL* ssl) {
    return SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
  };
  // The per-read limit, on records received before any application data.
  const std::string per_call = "the host sent more than 1048576 bytes of TLS records before any application data";
  // The per-session limit, on post-handshake messages in all.
  const std::string per_session =
      "the host sent more than 1048576 bytes of TLS handshake messages after the handshake";
  // One maximal 16384-byte record short of the 1 MiB bound: a single flood stays under it, and two
  // together exceed it.
  const std::size_t just_under = 1048576 - 16384;
  struct Case {
    // Held by reference; the functions and strings are locals that outlive every case.
    const std::function<int(SSL*)>& flood;
    std::size_t burst;  // the bytes written in messages before each byte of application data; 0: no data ever
    ReadAhead read_ahead;
    std::size_t bytes_read;  // what the client reads before the failure
    const std::string& error;
  };
  const Case cases[] = {
      {ticket, 0, ReadAhead::Off, 0, per_call},
      {key_update, 0, ReadAhead::Off, 0, per_call},
      {ticket, 0, ReadAhead::On, 0, per_call},
      {ticket, just_under, ReadAhead::Off, 1, per_session},
      {ticket, just_under, ReadAhead::On, 1, per_session},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("burst {}, read-ahead {}", c.burst, c.read_ahead == ReadAhead::On));
    TlsServerOptions options(&cert);
    options.session = [&c](SSL* ssl) {
      // Each message is written by the handshake call after it; once the client has gone, nothing more is.
      std::uint64_t burst_start = BIO_number_written(SSL_get_wbio(ssl));
      for (std::uint64_t before = 0; c.flood(ssl) == 1 && SSL_do_handshake(ssl) == 1;) {
        const std::uint64_t written = BIO_number_written(SSL_get_wbio(ssl));
        // Stops when a call wrote nothing, as happens once the client has gone, or past 4 MiB.
        if (written == before || written > 4 * 1048576) break;
        before = written;
        // After a burst of at least burst bytes, one byte of application data lets the client's
        // read return.
        if (c.burst != 0 && written - burst_start >= c.burst) {
          if (SSL_write(ssl, "x", 1) != 1) break;
          burst_start = BIO_number_written(SSL_get_wbio(ssl));
        }
      }
    };
    TlsServer server(options);
    Socket socket = connect_to(server);
    auto session = tls_handshake(client, socket, "localhost", c.read_ahead);
    ASSERT_TRUE(session) << session.error().message();
    std::size_t got = 0;
    std::uint8_t byte;
    // Reads a byte at a time until a read fails; a read of 0 bytes would also stop the loop and
    // fail the assertion below.
    auto read = session->read_some({&byte, 1});
    for (; read && *read == 1; read = session->read_some({&byte, 1})) ++got;
    ASSERT_FALSE(read) << "the reads ended without an error";
    EXPECT_EQ(got, c.bytes_read);
    EXPECT_EQ(read.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(io_error_text(read.error()), c.error);
  }
}

// A session that reads ahead hands over every byte in order, whatever pieces the records came in and wherever its
// receives cut them, and then the host's end as it came.
TEST(TlsReadAhead, EveryByteInOrderThenTheEnd) {
  TestCert cert = make_self_signed(CertSpec().dns("localhost"));
  TlsClient client = client_for(TrustMode::pin(pin_of(cert, DigestAlgorithm::Sha256)));
  // Records of every size up to the largest, more of them than the read-ahead buffer holds.
  std::string sent;
  const std::size_t sizes[] = {1, 5, 300, 16384, 4000, 16383, 17, 9000};
  // The sizes repeat, each piece with the next letter, until the text is three times the
  // read-ahead buffer, so a misplaced piece shows.
  for (std::size_t i = 0; sent.size() < 3 * kReadAheadBufferBytes; ++i) {
    sent.append(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
  }
  for (bool orderly : {true, false}) {
    SCOPED_TRACE(orderly ? "close_notify" : "no close_notify");
    TlsServerOptions options(&cert);
    options.session = [&sent, &sizes, orderly](SSL* ssl) {
      std::size_t at = 0;
      for (std::size_t i = 0; at < sent.size(); ++i) {
        const std::size_t size = std::min(sizes[i % std::size(sizes)], sent.size() - at);
        // Each piece is one write of at most 16384 bytes, the largest record, so it goes out as
        // one record.
        if (SSL_write(ssl, sent.data() + at, static_cast<int>(size)) <= 0) return;
        at += size;
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // some arrive alone
      }
      if (orderly) SSL_shutdown(ssl);
    };
    TlsServer server(options);
    Socket socket = connect_to(server);
    auto session = tls_handshake(client, socket, "localhost", ReadAhead::On);
    ASSERT_TRUE(session) << session.error().message();
    std::string got(sent.size(), '\0');
    for (std::size_t at = 0; at < got.size();) {
      // Reads of odd sizes, so that one read ends inside a record and the next starts there.
      const std::size_t want = std::min<std::size_t>(got.size() - at, 7919);
      auto read = session->read({reinterpret_cast<std::uint8_t*>(got.data()) + at, want});
      ASSERT_TRUE(read) << read.error().text();
      // A 0-byte read before all the bytes would mean the end came early.
      ASSERT_GT(*read, 0u) << "ended after " << at << " bytes";
      at += *read;
    }
    EXPECT_TRUE(got == sent) << "the bytes differ";
    std::uint8_t byte;
    EXPECT_TRUE(is_end(session->read({&byte, 1}), orderly));
  }
}

TEST(ProbeHostCertificate, AnyCertificateWithVersionAndSuite) {
  // Expired and for another name, yet the probe accepts it.
  TestCert ec = make_self_signed(CertSpec().dns("elsewhere.example").expired());
  // An RSA key, which gives an RSA suite under TLS 1.2.
  TestCert rsa = make_self_signed(CertSpec().rsa());
  struct Case {
    const TestCert* cert;
    int max_version;
    std::string version;
    std::string suite;
  };
  const Case cases[] = {
      {&ec, 0, "TLSv1_3", "TLS13_AES_256_GCM_SHA384"},
      {&ec, TLS1_2_VERSION, "TLSv1_2", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {&rsa, TLS1_2_VERSION, "TLSv1_2", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
  };
  for (const Case& c : cases) {
    TlsServerOptions options(c.cert);
    options.max_version = c.max_version;
    TlsServer server(options);
    Socket socket = connect_to(server);
    auto probed = probe_host_certificate(socket, "localhost");
    ASSERT_TRUE(probed) << probed.error().message();
    EXPECT_EQ(probed->certificate, c.cert->der());
    EXPECT_EQ(protocol_version_text(probed->version), c.version);
    EXPECT_EQ(cipher_suite_text(probed->suite), c.suite);
  }
}

TEST(Verifier, RecordsBeforeComparingAndDescribesItself) {
  TestCert cert = make_self_signed(CertSpec());
  TestCert other = make_self_signed(CertSpec());
  Thumbprint pin = pin_of(cert, DigestAlgorithm::Sha256);
  // A Verifier pinned to cert.
  Verifier verifier(pin);
  EXPECT_EQ(verifier.debug_text(),
            fmt::format("Verifier {{ pin: Some({}), provider: OpenSSL, presented: None }}", thumbprint_text(pin)));
  EXPECT_FALSE(verifier.presented_mismatch());
  // A mismatch returns false, but first records the presented certificate.
  EXPECT_FALSE(verifier.check_server_certificate(other.der()));
  EXPECT_EQ(verifier.presented(), other.der());
  // The mismatch text is the presented certificate's digest under the pin's algorithm, here
  // SHA-256.
  EXPECT_EQ(verifier.presented_mismatch(), sha256_thumbprint_text(other.der()));
  EXPECT_TRUE(verifier.check_server_certificate(cert.der()));
  // A matching certificate clears the mismatch.
  EXPECT_FALSE(verifier.presented_mismatch());
  // With no pin, the Verifier accepts any certificate.
  Verifier probe(std::nullopt);
  EXPECT_TRUE(probe.check_server_certificate(other.der()));
  EXPECT_FALSE(probe.presented_mismatch());
  // ECDSA over P-384 with SHA-384 heads the list of schemes.
  EXPECT_EQ(Verifier::supported_schemes().front(), "ecdsa_secp384r1_sha384");
}

}  // namespace
}  // namespace quenlox
