#include "serve/serve_driver.hpp"

#include <chrono>

#include "management/session.hpp"
#include "nbd/handshake.hpp"
#include "nbd/request_reader.hpp"
#include "nfc/connection.hpp"
#include "nfc/disk.hpp"
#include "serve/host_reads.hpp"
#include "serve/serve_loop.hpp"
#include "serve/serve_state.hpp"
#include "transcript/transcript.hpp"

namespace quenlox {

namespace {

using Result = std::expected<void, ServeError>;

// Everything after the ticket: the data plane from connect to close, its outcome the run's result so far.
Result serve_data_plane(const ServeConfig& config, const NfcTicket& ticket, ClientReader input, Stream& output,
                        const Transcript& transcript) {
  const std::string& data_host = ticket.host ? *ticket.host : config.host;
  auto client = connect_data_plane(data_host, ticket.port, ticket.session_id, ticket.thumbprint, config.transport,
                                   transcript);
  if (!client) return std::unexpected(ServeError::data_plane(std::move(client.error())));

  Result result;
  auto disk = open_disk(*client, config.disk);
  if (!disk) {
    if (auto ended = end_session(*client); !ended) write_stderr_line("quenlox: end: " + ended.error().message());
    result = std::unexpected(ServeError::data_plane(std::move(disk.error())));
  } else {
    const std::size_t depth = client->legacy ? 1 : config.depth;
    const auto started = std::chrono::steady_clock::now();
    auto outcome = nbd_handshake(input, output, disk->capacity, transcript);
    if (!outcome) {
      result = std::unexpected(ServeError::from_nbd(std::move(outcome.error())));
    } else if (*outcome == HandshakeOutcome::Go) {
      auto [sender, receiver] = RequestChannel::make();
      if (auto started_reader = start_request_reader(std::move(input), std::move(sender)); !started_reader) {
        // Without its reader the client cannot be served: a broken client connection, as far as the run can tell.
        result = std::unexpected(ServeError::from_nbd(client_read_error(std::move(started_reader.error()))));
      } else {
        NfcHostReads host_reads(*client);
        ServeState state{.pending = {},
                         .client = host_reads,
                         .depth = depth,
                         .disk_handle = disk->handle,
                         .size = disk->capacity,
                         .transcript = transcript,
                         .compression = config.compression};
        result = serve_requests(state, receiver, output);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
        transcript.summary(state.served_bytes, state.wire_bytes, state.host_reads,
                           static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>(nanos.count()));
      }
      // The receiving end goes here: the detached reader ends at its next send.
    }

    const bool may_close = result || result.error().kind == ServeError::Kind::Nbd;
    if (may_close) {
      auto closed = close_disk(*client, disk->handle);
      auto ended = closed ? end_session(*client) : std::expected<void, NfcError>();
      NfcError* failure = !closed ? &closed.error() : (!ended ? &ended.error() : nullptr);
      if (failure != nullptr && result) result = std::unexpected(ServeError::data_plane(std::move(*failure)));
    }
  }
  // The socket is closed before the TLS state is dropped, and without a closing alert.
  client->socket.close();
  client->tls.reset();
  return result;
}

}  // namespace

std::expected<void, ServeError> run_serve(const ServeConfig& config, std::string_view password, ClientReader input,
                                          Stream& output) {
  const Transcript transcript{config.verbose};
  auto session = login(config.host, config.port, config.trust, config.user, password, transcript);
  if (!session) return std::unexpected(ServeError::management_plane(std::move(session.error())));

  Result result;
  if (auto ticket = get_nfc_ticket(*session, config.vm_id); !ticket) {
    result = std::unexpected(ServeError::management_plane(std::move(ticket.error())));
  } else {
    result = serve_data_plane(config, *ticket, std::move(input), output, transcript);
  }

  if (auto logged_out = logout(std::move(*session)); !logged_out) {
    write_stderr_line("quenlox: logout: " + logged_out.error().message());
  }
  return result;
}

}  // namespace quenlox
