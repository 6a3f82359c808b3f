#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "support/certs.hpp"

namespace quenlox::testing {

// A name server on a loopback address that takes queries and never answers them, and a resolv.conf naming it alone
// with the resolver's longest waits: through it, a lookup of any name outside /etc/hosts hangs for minutes. Nothing
// on the machine uses it until a mount namespace puts the file at /etc/resolv.conf.
class SilentNameServer {
 public:
  // Fails, with the reason, where no loopback address's port 53 can be bound (as a user other than root).
  static std::expected<std::unique_ptr<SilentNameServer>, std::string> start();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  const std::string& resolv_conf() const { return resolv_conf_; }
  // How many queries have come in since the last call (waiting at most `timeout` for the first one).
  std::size_t take_queries(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // The command that runs `args` (program first) in a mount namespace of its own whose /etc/resolv.conf is this
  // server's.
  std::vector<std::string> in_namespace(const std::vector<std::string>& args) const;

 private:
  SilentNameServer() = default;
  TempDir dir_;
  std::string resolv_conf_;
  int fd_ = -1;
};

}  // namespace quenlox::testing
