#include "nfc/connection.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nfc/dialogue.hpp"
#include "nfc/greeting.hpp"
#include "nfc/handshake.hpp"
#include "nfc/records.hpp"
#include "transport/tcp.hpp"
#include "transport/tls_client.hpp"
#include "transport/tls_session.hpp"

namespace quenlox {

namespace {

// A TLS session over the socket, its version and suite in the transcript, and the certificate it presented.
struct OpenedSession {
  TlsSession session;
  std::vector<std::uint8_t> certificate;
};

std::expected<OpenedSession, NfcError> open_session(const TlsClient& client, const Socket& socket,
                                                    std::string_view host, std::string_view label,
                                                    const Transcript& transcript, ReadAhead read_ahead) {
  auto session = tls_handshake(client, socket, host, read_ahead);
  if (!session) return std::unexpected(NfcError::from_tls(std::move(session.error())));
  auto parameters = negotiated_parameters(*session);
  if (!parameters) return std::unexpected(NfcError::from_tls(std::move(parameters.error())));
  transcript.negotiated(label, parameters->first, parameters->second);
  auto certificate = peer_certificate(*session);
  if (!certificate) return std::unexpected(NfcError::from_tls(std::move(certificate.error())));
  return OpenedSession{std::move(*session), std::move(*certificate)};
}

// The set-up records of a record host, each a transaction whose reply payload is dropped.
std::expected<void, NfcError> set_up_records(NfcClient& client) {
  const std::array<std::uint8_t, 16> first{};
  const std::array<std::uint8_t, 12> second{};
  const std::array<std::uint8_t, 4> third{1, 0, 0, 0};
  if (auto done = transact_record(client, opcode::kSetup, first, {}); !done) return std::unexpected(done.error());
  if (auto done = transact_record(client, opcode::kSetupSecond, second, {}); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = transact_record(client, opcode::kSetupThird, third, {}); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

std::expected<NfcClient, NfcError> connect_data_plane(std::string_view host, std::uint16_t port,
                                                      std::string_view ticket, const Thumbprint& thumbprint,
                                                      Transport transport, const Transcript& transcript, Cut cut) {
  // Every early return below drops the socket, which closes it, and any TLS session without a closing alert.
  auto socket = connect_tcp(host, port, {}, cut);
  if (!socket) return std::unexpected(NfcError::from_tls(std::move(socket.error())));
  auto features = read_greeting(*socket);
  if (!features) return std::unexpected(std::move(features.error()));
  auto legacy = choose_dialect(*features, transport, transcript);
  if (!legacy) return std::unexpected(std::move(legacy.error()));

  // One client for both sessions: the same pin, and the second session may resume the first.
  auto tls_client = build_tls_client(TrustMode::pin(thumbprint));
  if (!tls_client) return std::unexpected(NfcError::from_tls(std::move(tls_client.error())));

  std::vector<std::uint8_t> first_certificate;
  SessionTag tag;
  {
    auto first = open_session(*tls_client, *socket, host, "first session", transcript, ReadAhead::Off);
    if (!first) return std::unexpected(std::move(first.error()));
    first_certificate = std::move(first->certificate);
    auto drawn = draw_session_tag();
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    tag = *drawn;
    Stream& stream = first->session;
    if (auto done = run_ticket_dialogue(stream, ticket, tag, first_certificate, transport, *legacy, transcript);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    // The first session ends here: its state is dropped without a closing alert and the socket stays open.
  }

  NfcClient client;
  if (transport == Transport::Nfcssl) {
    // The second session is the last layer on the socket, so it may read ahead.
    auto second = open_session(*tls_client, *socket, host, "second session", transcript, ReadAhead::On);
    if (!second) return std::unexpected(std::move(second.error()));
    if (second->certificate != first_certificate) return std::unexpected(NfcError::certificate_changed());
    client.tls = std::make_unique<TlsSession>(std::move(second->session));
  }
  client.next_sequence = 0;
  client.socket = std::move(*socket);
  client.legacy = *legacy;
  client.transcript = transcript;

  if (auto done = perform_handshake(client.stream(), tag, client.legacy, transcript); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (!client.legacy) {
    if (auto done = set_up_records(client); !done) return std::unexpected(std::move(done.error()));
  }
  return client;
}

}  // namespace quenlox
