// The client's side of a session over arbitrary host bytes: the greeting, the ticket dialogue, the handshake, the
// disk open (with the legacy capacity search), the close and the end, each until the host's bytes run out or fail.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host_bytes.hpp"
#include "nfc/dialogue.hpp"
#include "nfc/disk.hpp"
#include "nfc/greeting.hpp"
#include "nfc/handshake.hpp"

using quenlox::fuzzing::HostBytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlox;
  if (size < 2) return 0;
  const Transport transport = (data[0] & 1) != 0 ? Transport::Nfc : Transport::Nfcssl;
  auto host = std::make_unique<HostBytes>(std::span(data + 2, size - 2), 1 + data[1]);
  Stream& stream = *host;

  auto features = read_greeting(stream);
  if (!features) return (void)features.error().message(), 0;
  auto legacy = choose_dialect(*features, transport, Transcript{});
  if (!legacy) return (void)legacy.error().message(), 0;

  const std::array<std::uint8_t, 3> certificate{0x30, 0x01, 0x00};
  SessionTag tag;
  std::fill(tag.chars.begin(), tag.chars.end(), 'A');
  if (auto done = run_ticket_dialogue(stream, "ticket", tag, certificate, transport, *legacy, Transcript{}); !done) {
    return (void)done.error().message(), 0;
  }
  if (auto done = perform_handshake(stream, tag, *legacy, Transcript{}); !done) return (void)done.error().message(), 0;

  NfcClient client;
  client.legacy = *legacy;
  client.tls = std::move(host);
  auto disk = open_disk(client, "[ds] vm/vm.vmdk");
  if (!disk) return (void)disk.error().message(), 0;
  if (auto closed = close_disk(client, disk->handle); !closed) return (void)closed.error().message(), 0;
  if (auto ended = end_session(client); !ended) (void)ended.error().message();
  return 0;
}
