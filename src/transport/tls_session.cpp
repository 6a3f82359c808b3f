#include "transport/tls_session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "transport/server_name.hpp"
#include "transport/tls_config.hpp"

namespace quenlox {

// Bytes received past what the library asked for, handed to its next reads in order.
struct ReadAheadBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;  // none: every read goes to the socket
  std::size_t capacity = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The socket under a session, as OpenSSL sees it: each read and write bounded by the socket's waits, sends never
// raising SIGPIPE, and the first hard failure kept so that it can be reported in the platform's own words.
struct SocketLink {
  int fd = -1;
  SocketWaits waits;
  std::optional<IoError> failure;
  bool ended = false;  // the peer closed its side
  // Bytes taken from the socket by the library call under way, and what that call is waiting for.
  std::size_t taken = 0;
  const char* awaited = "";
  ReadAheadBuffer ahead;
  // Bytes of handshake messages the host sent since the handshake ended, over the whole session.
  std::size_t after_handshake = 0;

  // Starts the count of one library call.
  void begin(const char* what) {
    taken = 0;
    awaited = what;
  }
};

// What one library call may take from the socket. Far more than a handshake's flight or a record, even with the
// read-ahead buffer filled, but a host that sends messages after the handshake without end (tickets, key updates,
// each of which the library takes in silently) cannot keep a call going.
constexpr std::size_t kTlsCallReadLimit = 1048576;

// What a session takes in handshake messages after the handshake, in all its calls together. A host sends a few
// tickets, perhaps a rare key update, some kilobytes; but one that puts a flood just short of the call's limit before
// every byte of application data would keep a session reading without end.
constexpr std::size_t kPostHandshakeLimit = 1048576;

struct TlsSession::State {
  std::shared_ptr<TlsConfig> config;
  std::string name;  // the resumption cache key
  SocketLink link;
  SSL* ssl = nullptr;

  ~State() {
    if (ssl == nullptr) return;
    // Mark the end as orderly without sending anything, so OpenSSL keeps the session resumable.
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
  }
};

namespace {

int link_write(BIO* bio, const char* data, int length) {
  auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto sent = send_some(link->fd, {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)},
                        link->waits);
  if (sent) return static_cast<int>(*sent);
  if (!link->failure) link->failure = std::move(sent.error());
  return -1;
}

// One receive into `into`, of at most what the call under way may still take: its count, 0 at the socket's end, or
// -1 with the failure kept.
int receive_within_limit(SocketLink& link, std::span<std::uint8_t> into) {
  const std::size_t room = std::min(into.size(), kTlsCallReadLimit - link.taken);
  if (room == 0) {
    if (!link.failure) {
      link.failure = IoError::with_message(
          IoErrorKind::InvalidData,
          fmt::format("the host sent more than {} bytes of TLS records {}", kTlsCallReadLimit, link.awaited));
    }
    return -1;
  }
  auto got = receive_some(link.fd, into.first(room), link.waits);
  if (!got) {
    if (!link.failure) link.failure = std::move(got.error());
    return -1;
  }
  if (*got == 0) link.ended = true;
  link.taken += *got;
  return static_cast<int>(*got);
}

int link_read(BIO* bio, char* data, int length) {
  auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (link->after_handshake > kPostHandshakeLimit) return -1;  // the failure is kept
  std::span<std::uint8_t> wanted(reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(length));
  ReadAheadBuffer& ahead = link->ahead;
  if (!ahead.bytes) return receive_within_limit(*link, wanted);
  if (ahead.start == ahead.end) {
    const int got = receive_within_limit(*link, {ahead.bytes.get(), ahead.capacity});
    if (got <= 0) return got;
    ahead.start = 0;
    ahead.end = static_cast<std::size_t>(got);
  }
  const std::size_t count = std::min(wanted.size(), ahead.end - ahead.start);
  std::memcpy(wanted.data(), ahead.bytes.get() + ahead.start, count);
  ahead.start += count;
  return static_cast<int>(count);
}

long link_control(BIO* bio, int command, long, void*) {
  auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return link != nullptr && link->ended ? 1 : 0;
    default: return 0;
  }
}

int link_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* link_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quenlox socket");
    BIO_meth_set_write(made, link_write);
    BIO_meth_set_read(made, link_read);
    BIO_meth_set_ctrl(made, link_control);
    BIO_meth_set_create(made, link_create);
    return made;
  }();
  return method;
}

// Counts what the host sends in handshake messages, set once the handshake has ended. The library takes no answer
// from here, so past the limit the failure is kept and the link refuses the next read.
void count_post_handshake(int write_p, int, int content_type, const void*, std::size_t length, SSL*, void* arg) {
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE) return;
  auto* link = static_cast<SocketLink*>(arg);
  link->after_handshake += length;
  if (link->after_handshake > kPostHandshakeLimit && !link->failure) {
    link->failure = IoError::with_message(
        IoErrorKind::InvalidData,
        fmt::format("the host sent more than {} bytes of TLS handshake messages after the handshake",
                    kPostHandshakeLimit));
  }
}

// The I/O error of a failed TLS call: the socket's own failure, its end, or the library's error as invalid data.
IoError failure_of(SSL* ssl, int result, const SocketLink& link) {
  int code = SSL_get_error(ssl, result);
  if (code == SSL_ERROR_SSL) {
    unsigned long error = ERR_peek_error();
    int reason = ERR_GET_REASON(error);
    bool from_ssl = ERR_GET_LIB(error) == ERR_LIB_SSL;
    std::string text;
    if (from_ssl && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return IoError::of_kind(IoErrorKind::UnexpectedEof);
    }
    if (from_ssl && reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      text = fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    } else if (from_ssl && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      text = fmt::format("received fatal alert: {}", SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET));
    }
    std::string library = take_library_error();
    return IoError::with_message(IoErrorKind::InvalidData, text.empty() ? library : text);
  }
  ERR_clear_error();
  if (link.failure) return *link.failure;
  // SSL_ERROR_SYSCALL without a socket error, or a close_notify in the middle of a handshake: the peer is gone.
  return IoError::of_kind(IoErrorKind::UnexpectedEof);
}

}  // namespace

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
void TlsSession::watch(Cut cut) { state_->link.waits.cut = cut; }

TlsSession::~TlsSession() = default;

std::expected<std::size_t, IoError> TlsSession::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  // The library judges a failure by the thread's error queue, which must hold nothing from before. Looking costs a
  // fifth of clearing it, and this runs once a record.
  if (ERR_peek_error() != 0) ERR_clear_error();
  state_->link.begin("before any application data");
  std::size_t got = 0;
  int result = SSL_read_ex(state_->ssl, buffer.data(), buffer.size(), &got);
  if (result == 1) return got;
  if (SSL_get_error(state_->ssl, result) == SSL_ERROR_ZERO_RETURN) return 0;
  return std::unexpected(failure_of(state_->ssl, result, state_->link));
}

std::expected<void, IoError> TlsSession::write_all(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  ERR_clear_error();
  state_->link.begin("while writing");
  std::size_t written = 0;
  // Without partial writes enabled, a blocking SSL_write_ex returns only once every byte is sent.
  int result = SSL_write_ex(state_->ssl, bytes.data(), bytes.size(), &written);
  if (result == 1) return {};
  return std::unexpected(failure_of(state_->ssl, result, state_->link));
}

std::expected<TlsSession, TlsError> tls_handshake(const TlsClient& client, const Socket& socket,
                                                  std::string_view host, ReadAhead read_ahead) {
  ServerNameKind kind = classify_server_name(host);
  if (kind == ServerNameKind::Invalid) return std::unexpected(TlsError::invalid_host_name());
  // The name as sent and checked goes without a final dot.
  std::string name(host);
  if (kind == ServerNameKind::Dns && name.ends_with('.')) name.pop_back();

  ERR_clear_error();
  auto state = std::make_unique<TlsSession::State>();
  state->config = client.config;
  state->name = std::string(host);
  state->link.fd = socket.fd();
  state->link.waits = socket.waits();
  state->ssl = SSL_new(client.config->context);
  if (state->ssl == nullptr) return std::unexpected(TlsError::config(take_library_error()));
  SSL* ssl = state->ssl;
  BIO* bio = BIO_new(link_method());
  if (bio == nullptr) return std::unexpected(TlsError::config(take_library_error()));
  BIO_set_data(bio, &state->link);
  SSL_set_bio(ssl, bio, bio);
  if (read_ahead == ReadAhead::On) {
    // Not OpenSSL's own read-ahead: before each record it moves what is left of its buffer to the buffer's start,
    // a copy that grows with every receive of several records. Here the library asks for each header and body, and
    // gets them from a buffer that one receive fills with many records: one copy of each byte, whatever the pace.
    state->link.ahead.capacity = kReadAheadBufferBytes;
    state->link.ahead.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadBufferBytes);
  }

  bool ok = SSL_set_ex_data(ssl, session_name_index(), &state->name) == 1;
  if (kind == ServerNameKind::Dns) {
    ok = ok && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    ok = ok && SSL_set1_host(ssl, name.c_str()) == 1;
  } else {
    ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  }
  // Names come from subjectAltName only, and a wildcard stands only for a whole leftmost label.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!ok) return std::unexpected(TlsError::config(take_library_error()));
  if (SSL_SESSION* cached = client.config->recall(state->name)) {
    SSL_set_session(ssl, cached);
    SSL_SESSION_free(cached);
  }

  state->link.begin("before the handshake ended");
  int result = SSL_connect(ssl);
  if (result == 1) {
    SSL_set_msg_callback_arg(ssl, &state->link);
    SSL_set_msg_callback(ssl, count_post_handshake);
    return TlsSession(std::move(state));
  }

  IoError error = failure_of(ssl, result, state->link);
  if (client.verifier) {
    if (auto presented = client.verifier->presented_mismatch()) {
      return std::unexpected(TlsError::thumbprint_mismatch(*client.verifier->pin(), std::move(*presented)));
    }
  }
  return std::unexpected(TlsError::handshake(std::move(error)));
}

std::expected<std::pair<ProtocolVersion, CipherSuite>, TlsError> negotiated_parameters(const TlsSession& session) {
  SSL* ssl = session.state_->ssl;
  ProtocolVersion version;
  switch (SSL_version(ssl)) {
    case TLS1_3_VERSION: version = ProtocolVersion::Tls13; break;
    case TLS1_2_VERSION: version = ProtocolVersion::Tls12; break;
    default: return std::unexpected(TlsError::incomplete("a protocol version"));
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return std::unexpected(TlsError::incomplete("a cipher suite"));
  return std::pair{version, CipherSuite{SSL_CIPHER_get_protocol_id(cipher)}};
}

std::expected<std::vector<std::uint8_t>, TlsError> peer_certificate(const TlsSession& session) {
  X509* leaf = SSL_get0_peer_certificate(session.state_->ssl);
  unsigned char* der = nullptr;
  int length = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
  if (length <= 0) return std::unexpected(TlsError::incomplete("a certificate"));
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::expected<PresentedCertificate, TlsError> probe_host_certificate(const Socket& socket, std::string_view host) {
  auto config = new_tls_config();
  if (!config) return std::unexpected(std::move(config.error()));
  install_verifier(**config, std::make_shared<Verifier>(std::nullopt));
  TlsClient client{std::move(*config), nullptr};
  auto session = tls_handshake(client, socket, host);
  if (!session) return std::unexpected(std::move(session.error()));
  auto certificate = peer_certificate(*session);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  auto parameters = negotiated_parameters(*session);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  return PresentedCertificate{std::move(*certificate), parameters->first, parameters->second};
}

}  // namespace quenlox
