#include "serve/serve_driver.hpp"

#include <chrono>
#include <optional>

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

// How long a stop still waits for the answer to a Login that has gone out: a busy host that asks a directory service
// takes seconds, and the session it makes can only be logged out once the answer has named it.
constexpr std::chrono::milliseconds kLoginAnswerGrace{3000};

// How long after a stop the Logout may still take, from its name lookup to its answer: long enough for a slow host to
// end the session, short enough that one which never answers does not hold the stop for its read time-out.
constexpr std::chrono::milliseconds kLogoutGrace{10000};

// How long after a stop the data plane's orderly end may still take, the close and the end of the session together:
// the close ends the disk's state on the host in order, but the connection's drop ends it too, so it is worth no
// more than the Login's answer.
constexpr std::chrono::milliseconds kOrderlyEndGrace{3000};

// The client's writer once a stop may come: after it, nothing more reaches the client.
class UntilStopped final : public Stream {
 public:
  UntilStopped(Stream& inner, const StopRequest& stop) : inner_(inner), stop_(stop) {}
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override {
    return inner_.read_some(buffer);
  }
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
    if (stop_.requested()) return std::unexpected(cut_error());
    return inner_.write_all(bytes);
  }
  std::expected<void, IoError> flush() override { return inner_.flush(); }

 private:
  Stream& inner_;
  const StopRequest& stop_;
};

// The NBD side of the run with the disk open: negotiation, the reader thread and the serve loop, then the summary.
Result serve_client(NfcClient& client, const OpenedDisk& disk, const ServeConfig& config, ClientReader input,
                    Stream& output, RequestChannel::Sender sender, RequestChannel::Receiver& receiver,
                    const Transcript& transcript) {
  const std::size_t depth = client.legacy ? 1 : config.depth;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = nbd_handshake(input, output, disk.capacity, transcript);
  if (!outcome) return std::unexpected(ServeError::from_nbd(std::move(outcome.error())));
  if (*outcome != HandshakeOutcome::Go) return {};

  if (auto started_reader = start_request_reader(std::move(input), std::move(sender)); !started_reader) {
    // Without its reader the client cannot be served: a broken client connection, as far as the run can tell.
    return std::unexpected(ServeError::from_nbd(client_read_error(std::move(started_reader.error()))));
  }
  NfcHostReads host_reads(client);
  ServeState state{.pending = {},
                   .client = host_reads,
                   .depth = depth,
                   .disk_handle = disk.handle,
                   .size = disk.capacity,
                   .transcript = transcript,
                   .compression = config.compression};
  Result result = serve_requests(state, receiver, output);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  transcript.summary(state.served_bytes, state.wire_bytes, state.host_reads,
                     static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>(nanos.count()));
  return result;
}

// Everything after the ticket: the data plane from connect to close, its outcome the run's result so far.
Result serve_data_plane(const ServeConfig& config, const NfcTicket& ticket, ClientReader input, Stream& output,
                        const Transcript& transcript, StopRequest& stop) {
  const std::string& data_host = ticket.host ? *ticket.host : config.host;
  // Outlives the connection, whose every wait watches it: set by a stop at once until the orderly end, and a while
  // after it during that end. Without a timer it is the stop itself, which cuts the end at once rather than leaving it
  // to its read time-outs.
  DelayedCutEvent data_cut(stop.cut());
  auto [sender, receiver] = RequestChannel::make();
  std::optional<std::expected<NfcClient, NfcError>> client;
  std::expected<OpenedDisk, NfcError> disk;
  Result result;
  {
    // Until the orderly end, a stop cuts the data plane (abandoned from then on) and the wait for requests at once.
    auto armed = stop.arm([&data_cut, &receiver] {
      data_cut.set_after(std::chrono::milliseconds(0));
      receiver.close();
    });
    client.emplace(connect_data_plane(data_host, ticket.port, ticket.session_id, ticket.thumbprint, config.transport,
                                      transcript, data_cut.cut()));
    if (*client) {
      disk = open_disk(**client, config.disk);
      if (disk) {
        UntilStopped writer(output, stop);
        result = serve_client(**client, *disk, config, std::move(input), writer, std::move(sender), receiver,
                              transcript);
      }
    }
    // The channel closes with the loop: the detached reader ends at its next send.
    receiver.close();
  }
  if (!*client) return std::unexpected(ServeError::data_plane(std::move(client->error())));
  NfcClient& connected = **client;
  // From here a stop lets the end go on a while. One that came since the guard above went is seen at once (and then
  // nothing below starts).
  auto ending = stop.arm([&data_cut] { data_cut.set_after(kOrderlyEndGrace); });

  if (!disk) {
    if (!stop.requested()) {
      if (auto ended = end_session(connected); !ended) write_stderr_line("quenlox: end: " + ended.error().message());
    }
    result = std::unexpected(ServeError::data_plane(std::move(disk.error())));
  } else if (!stop.requested() && (result || result.error().kind == ServeError::Kind::Nbd)) {
    auto closed = close_disk(connected, disk->handle);
    auto ended = closed ? end_session(connected) : std::expected<void, NfcError>();
    NfcError* failure = !closed ? &closed.error() : (!ended ? &ended.error() : nullptr);
    if (failure != nullptr && result) result = std::unexpected(ServeError::data_plane(std::move(*failure)));
  }
  // The socket is closed before the TLS state is dropped, and without a closing alert.
  connected.socket.close();
  connected.tls.reset();
  return result;
}

}  // namespace

std::expected<void, ServeError> run_serve(const ServeConfig& config, SecretText password, ClientReader input,
                                          Stream& output, StopRequest& stop) {
  const Transcript transcript{config.verbose};
  Result result;
  std::optional<SoapSession> session;
  std::optional<NfcTicket> ticket;
  // The Logout's bound, counted from the stop wherever it comes, the Logout under way included. Without a timer it is
  // the stop itself: a Logout cut at once, or not sent, rather than one that may wait out its read time-out (and a
  // process that cannot make a timer has little hope of a socket for the Logout anyway).
  DelayedCutEvent logout_cut(stop.cut());
  auto logout_armed = stop.arm([&logout_cut] { logout_cut.set_after(kLogoutGrace); });
  {
    // Until the data plane takes over, a stop cuts the call under way and keeps the next from starting; only the
    // answer to a Login already sent is waited for a while longer.
    CutEvent cut;
    DelayedCutEvent login_answer_cut(cut.cut());
    auto armed = stop.arm([&cut, &login_answer_cut] {
      cut.set();
      login_answer_cut.set_after(kLoginAnswerGrace);
    });
    // A Login whose answer named a session but did not come whole fails, and its session is still logged out.
    auto logged_in = login(config.host, config.port, config.trust, config.user, password.view(), transcript, cut.cut(),
                           login_answer_cut.cut(), &session);
    // Nothing needs the password after the Login, answered or not: its copy is wiped here.
    password = SecretText();
    if (!logged_in) {
      result = std::unexpected(ServeError::management_plane(std::move(logged_in.error())));
    } else {
      session.emplace(std::move(*logged_in));
      auto granted = get_nfc_ticket(*session, config.vm_id, cut.cut());
      if (!granted) {
        result = std::unexpected(ServeError::management_plane(std::move(granted.error())));
      } else {
        ticket.emplace(std::move(*granted));
      }
    }
  }
  if (ticket && !stop.requested()) result = serve_data_plane(config, *ticket, std::move(input), output, transcript, stop);
  // On a connection of its own, which a stop leaves to go out and to be answered within its bound.
  if (session) {
    if (auto logged_out = logout(std::move(*session), logout_cut.cut()); !logged_out) {
      write_stderr_line("quenlox: logout: " + logged_out.error().message());
    }
  }
  // A stop is the outcome of the run, whatever else failed on the way (the cut calls first of all).
  if (stop.requested()) result = std::unexpected(ServeError::interrupted(stop.signal()));
  return result;
}

}  // namespace quenlox
