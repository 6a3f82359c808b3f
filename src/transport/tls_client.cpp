#include "transport/tls_client.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "transport/thumbprint.hpp"
#include "transport/tls_config.hpp"
#include "transport/trust_store.hpp"

namespace quenlox {

namespace {

constexpr std::array<std::string_view, 10> kSchemes = {
    "ecdsa_secp384r1_sha384", "ecdsa_secp256r1_sha256", "ecdsa_secp521r1_sha512", "ed25519",
    "rsa_pss_rsae_sha512",    "rsa_pss_rsae_sha384",    "rsa_pss_rsae_sha256",    "rsa_pkcs1_sha512",
    "rsa_pkcs1_sha384",       "rsa_pkcs1_sha256",
};

// X25519MLKEM768 comes first where the library knows it; OpenSSL 3.0 does not.
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

int context_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands every new session (a TLS 1.2 session, each TLS 1.3 ticket) to the cache of its client. The cache
// keeps a copy taken now: the session given here is the connection's live one, which a later fatal error on that
// connection (such as a host closing without close_notify) marks as not resumable.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* config = static_cast<TlsConfig*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
  auto* name = static_cast<const std::string*>(SSL_get_ex_data(ssl, session_name_index()));
  if (config == nullptr || name == nullptr) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) config->remember(*name, copy);
  return 0;  // the cache took no reference to the live session, so OpenSSL releases the one it took for this call
}

// Replaces OpenSSL's chain verification; the handshake signature is still checked against this certificate's key.
int verify_with(X509_STORE_CTX* store, void* arg) {
  auto* verifier = static_cast<Verifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  int length = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
  if (length <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  bool accepted = verifier->check_server_certificate({der, static_cast<std::size_t>(length)});
  OPENSSL_free(der);
  if (!accepted) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return accepted ? 1 : 0;
}

// Offers each certificate to the store; those that do not parse as a whole are skipped. Returns how many were added.
std::size_t add_anchors(X509_STORE* store, const std::vector<std::vector<std::uint8_t>>& certificates) {
  std::size_t added = 0;
  for (const auto& der : certificates) {
    const unsigned char* cursor = der.data();
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (cert != nullptr && cursor == der.data() + der.size() && X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  return added;
}

}  // namespace

TrustMode TrustMode::system_store() { return TrustMode{}; }

TrustMode TrustMode::bundle(std::vector<std::vector<std::uint8_t>> certificates) {
  TrustMode out;
  out.kind = Kind::Bundle;
  out.certificates = std::move(certificates);
  return out;
}

TrustMode TrustMode::pin(Thumbprint thumbprint) {
  TrustMode out;
  out.kind = Kind::Pin;
  out.thumbprint = std::move(thumbprint);
  return out;
}

bool Verifier::check_server_certificate(std::span<const std::uint8_t> end_entity) {
  std::vector<std::uint8_t> copy(end_entity.begin(), end_entity.end());
  {
    std::lock_guard lock(mutex_);
    presented_ = std::move(copy);
  }
  return !pin_ || thumbprint_matches(*pin_, end_entity);
}

std::optional<std::vector<std::uint8_t>> Verifier::presented() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

std::optional<std::string> Verifier::presented_mismatch() const {
  if (!pin_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!presented_ || thumbprint_matches(*pin_, *presented_)) return std::nullopt;
  return hex_colon(digest_of(pin_->algorithm, *presented_).view());
}

std::span<const std::string_view> Verifier::supported_schemes() { return kSchemes; }

std::string Verifier::debug_text() const {
  std::lock_guard lock(mutex_);
  return fmt::format("Verifier {{ pin: {}, provider: OpenSSL, presented: {} }}",
                     pin_ ? fmt::format("Some({})", thumbprint_text(*pin_)) : "None",
                     presented_ ? fmt::format("Some({} bytes)", presented_->size()) : "None");
}

TlsConfig::~TlsConfig() {
  for (auto& [name, session] : sessions_) SSL_SESSION_free(session);
  SSL_CTX_free(context);
}

void TlsConfig::remember(const std::string& name, SSL_SESSION* session) {
  std::lock_guard lock(mutex_);
  auto [entry, inserted] = sessions_.try_emplace(name, session);
  if (!inserted) {
    SSL_SESSION_free(entry->second);
    entry->second = session;
    return;
  }
  order_.push_back(name);
  if (order_.size() > kCachedNames) {
    auto oldest = sessions_.find(order_.front());
    SSL_SESSION_free(oldest->second);
    sessions_.erase(oldest);
    order_.pop_front();
  }
}

SSL_SESSION* TlsConfig::recall(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto entry = sessions_.find(name);
  if (entry == sessions_.end()) return nullptr;
  SSL_SESSION* session = entry->second;
  if (SSL_SESSION_is_resumable(session) != 1) return nullptr;
  if (SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION) {
    // A ticket is for one resumption; the session it opens brings new ones.
    sessions_.erase(entry);
    order_.erase(std::ranges::find(order_, name));
    return session;
  }
  // The resumed connection gets its own copy, so whatever ends it leaves the cached session resumable.
  return SSL_SESSION_dup(session);
}

int session_name_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string take_library_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::expected<std::shared_ptr<TlsConfig>, TlsError> new_tls_config() {
  ERR_clear_error();
  auto config = std::make_shared<TlsConfig>();
  config->context = SSL_CTX_new(TLS_client_method());
  if (config->context == nullptr) return std::unexpected(TlsError::config(take_library_error()));
  SSL_CTX* context = config->context;
  std::string schemes;
  for (std::string_view scheme : kSchemes) {
    if (!schemes.empty()) schemes += ':';
    schemes += scheme;
  }
  bool ok = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(context, kTls13Suites) == 1 &&
            SSL_CTX_set_cipher_list(context, kTls12Suites) == 1 && SSL_CTX_set1_groups_list(context, kGroups) == 1 &&
            SSL_CTX_set1_sigalgs_list(context, schemes.c_str()) == 1 &&
            SSL_CTX_set_ex_data(context, context_index(), config.get()) == 1;
  if (!ok) return std::unexpected(TlsError::config(take_library_error()));
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  // The client cache is ours (keyed by server name); OpenSSL's own store is for servers.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, on_new_session);
  return config;
}

void install_verifier(TlsConfig& config, std::shared_ptr<Verifier> verifier) {
  SSL_CTX_set_verify(config.context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(config.context, verify_with, verifier.get());
  config.verifier = std::move(verifier);
}

std::expected<TlsClient, TlsError> build_tls_client(const TrustMode& trust) {
  auto config = new_tls_config();
  if (!config) return std::unexpected(std::move(config.error()));
  TlsClient client{std::move(*config), nullptr};

  if (trust.kind == TrustMode::Kind::Pin) {
    client.verifier = std::make_shared<Verifier>(trust.thumbprint);
    install_verifier(*client.config, client.verifier);
    return client;
  }

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return std::unexpected(TlsError::config(take_library_error()));
  SSL_CTX_set_cert_store(client.config->context, store);  // the context owns it from here
  if (trust.kind == TrustMode::Kind::SystemStore) {
    StoreLoad load = load_system_store();
    if (add_anchors(store, load.certificates) == 0) {
      return std::unexpected(TlsError::no_trust_anchor(load.errors.empty() ? "the system store holds no certificate"
                                                                           : load.errors.front().message()));
    }
  } else if (add_anchors(store, trust.certificates) == 0) {
    return std::unexpected(TlsError::no_trust_anchor("the bundle holds no certificate"));
  }
  // Any anchor ends a chain, as a trust anchor should, whether or not it is self-signed.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(client.config->context), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(client.config->context, SSL_VERIFY_PEER, nullptr);
  return client;
}

}  // namespace quenlox
