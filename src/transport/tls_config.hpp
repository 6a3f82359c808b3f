#pragma once

// Internal to the transport: the OpenSSL client context behind a TlsClient.

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "transport/tls_client.hpp"
#include "transport/tls_error.hpp"

namespace quenlox {

struct TlsConfig {
  TlsConfig() = default;
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ~TlsConfig();

  static constexpr std::size_t kCachedNames = 256;

  SSL_CTX* context = nullptr;
  std::shared_ptr<Verifier> verifier;  // installed as the certificate check, kept alive with the context

  // Keeps the session for the name (taking over the reference), dropping the oldest name beyond the limit.
  void remember(const std::string& name, SSL_SESSION* session);
  // A resumable session for the name, owned by the caller and never shared with the cache, or null. A TLS 1.3
  // ticket is handed out once.
  SSL_SESSION* recall(const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::string, SSL_SESSION*> sessions_;
  std::deque<std::string> order_;  // names in the order they were first stored
};

// A context with every setting the tool's sessions share and no certificate check yet.
std::expected<std::shared_ptr<TlsConfig>, TlsError> new_tls_config();

// Installs the Verifier as the context's only certificate check.
void install_verifier(TlsConfig& config, std::shared_ptr<Verifier> verifier);

// The slot of an SSL object that holds its cache key (a std::string owned by the session).
int session_name_index();

// The text of the first error queued by OpenSSL (or a fallback), and clears the queue.
std::string take_library_error();

}  // namespace quenlox
