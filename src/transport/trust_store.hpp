#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/io_error.hpp"
#include "transport/pem.hpp"

namespace quenlox {

// One failure met while loading the system trust store.
struct StoreError {
  enum class Kind { Io, Pem };

  // "failed to read PEM from file", "opening directory", "reading directory entries" or "failed to open file".
  std::string_view context;
  Kind kind = Kind::Io;
  IoError error;     // Io
  std::string path;  // Io: the file or directory concerned, as bytes
  PemError pem;      // Pem

  // "{context}: {io error text} at '{path}'" or "{context}: {PEM reader text}".
  std::string message() const;
};

// The certificates loaded (DER, sorted by bytes, each once) and the errors met, in order.
struct StoreLoad {
  std::vector<std::vector<std::uint8_t>> certificates;
  std::vector<StoreError> errors;
};

struct StoreLocations {
  std::optional<std::string> bundle_file;
  std::vector<std::string> directories;
};

// SSL_CERT_FILE / SSL_CERT_DIR as found in the environment (absent when not present).
struct StoreEnvironment {
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;

  static StoreEnvironment from_process();
};

// The usual places, probed when the environment names nothing; tests substitute their own.
struct StoreCandidates {
  std::vector<std::string> bundle_files = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/ssl/cert.pem",
      "/opt/etc/ssl/certs/ca-certificates.crt",
      "/etc/ssl/certs/cacert.pem",
  };
  std::vector<std::string> directories = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/security/certificates"};
};

// The trust anchors of the system: from SSL_CERT_FILE / SSL_CERT_DIR when either names something, else from the
// usual places. Never fails as a whole; every failure is one entry of `errors`.
StoreLoad load_system_store();
StoreLoad load_system_store(const StoreEnvironment& environment, const StoreCandidates& candidates);

// What the environment names, or nothing when it names nothing (then the candidates are probed).
std::optional<StoreLocations> environment_store_locations(const StoreEnvironment& environment);
StoreLocations probe_store_locations(const StoreEnvironment& environment, const StoreCandidates& candidates);

StoreLoad load_store_locations(const StoreLocations& locations);
void load_pem_file(const std::string& path, StoreLoad& load);
void load_pem_directory(const std::string& path, StoreLoad& load);

}  // namespace quenlox
