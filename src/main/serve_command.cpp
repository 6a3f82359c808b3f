#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "main/runners.hpp"
#include "main/signal_watch.hpp"
#include "main/stdout_lock.hpp"
#include "serve/serve_driver.hpp"
#include "transcript/transcript.hpp"
#include "transport/input_file.hpp"
#include "transport/pem.hpp"
#include "transport/socket.hpp"
#include "transport/text.hpp"

namespace quenlox {

namespace {

// Far above any real bundle (a system's own is a few hundred KiB), yet a path to a device without end, or to a huge
// file, is refused before it fills the memory.
constexpr std::size_t kBundleReadLimit = 64 * 1048576;

}  // namespace

int serve_command(const Serve& args, PasswordLookup password) {
  if (password.state != PasswordLookup::State::Present || password.value.empty()) {
    write_stderr_line("quenlox: QUENLOX_PASSWORD is not set");
    return 2;
  }

  TrustMode trust = TrustMode::system_store();
  if (args.thumbprint) {
    trust = TrustMode::pin(*args.thumbprint);
  } else if (args.ca_file) {
    const std::string shown = lossy_utf8(*args.ca_file);
    auto bytes = read_file(*args.ca_file, kBundleReadLimit);
    if (!bytes) {
      write_stderr_line(fmt::format("quenlox: cannot read {}: {}", shown, bytes.error().text()));
      return 2;
    }
    auto certificates = pem_certificates(*bytes);
    if (!certificates) {
      write_stderr_line(fmt::format("quenlox: cannot parse {}: {}", shown, certificates.error().message()));
      return 2;
    }
    // An empty bundle is no error here: the login then finds no trust anchor.
    trust = TrustMode::bundle(std::move(*certificates));
  }

  if (args.transport == Transport::Nfc) {
    write_stderr_line("quenlox: warning: --transport nfc carries the disk in clear text after the ticket dialogue");
  }

  ServeConfig config{.host = args.host.name,
                     .user = args.user,
                     .vm_id = args.vm_id,
                     .disk = args.disk,
                     .trust = std::move(trust),
                     .depth = args.depth,
                     .port = args.host.port,
                     .transport = args.transport,
                     .verbose = args.verbose,
                     .compression = args.compression};

  std::lock_guard lock(stdout_lock());
  StopRequest stop;
  // Both ends of the client's channel stay open through a stop: the client, and a parent such as socat, see its end
  // when the process exits, after the logout. Until then the stop's cut ends every wait on them.
  FdStream output(STDOUT_FILENO, stop.cut());
  std::expected<void, ServeError> result;
  {
    SignalWatch watch([&stop](int signal) { stop.request(signal); });
    result = run_serve(config, std::move(password.value), ClientReader::standard_input(stop.cut()), output, stop);
  }
  if (result) return 0;
  write_stderr_line("quenlox: " + result.error().message());
  return 1;
}

}  // namespace quenlox
