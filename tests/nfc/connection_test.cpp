// The client against the project's own NFC test host on loopback: connect, open, reads, close and end in both
// dialects and both transports, and the injected faults.

#include "nfc/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "nfc/chunk.hpp"
#include "nfc/disk.hpp"
#include "nfc/reads.hpp"
#include "support/capture.hpp"
#include "support/descriptors.hpp"
#include "support/nfc_host.hpp"
#include "support/ports.hpp"
#include "transport/thumbprint.hpp"

namespace quenlox {
namespace {

using namespace std::chrono_literals;
using testing::FaultKind;
using testing::FaultSite;
using testing::HostFault;
using testing::NfcHost;
using testing::NfcHostConfig;
using testing::open_descriptors;
using testing::wait_for_open_descriptors;

// The disk path every test opens; the DiskSession cases quote it inside their expected errors.
constexpr std::string_view kPath = "[datastore1] vm-1/vm-1.vmdk";

// Records a non-fatal failure and returns null when the host cannot start, so each caller follows
// with ASSERT_TRUE on the pointer.
std::unique_ptr<NfcHost> start_host(NfcHostConfig config) {
  auto host = NfcHost::start(std::move(config));
  if (!host) ADD_FAILURE() << host.error();
  return host ? std::move(*host) : nullptr;
}

// The client is pinned to the host's own SHA-1 certificate thumbprint, parsed from the text the
// host reports.
Thumbprint ticket_thumbprint(const NfcHost& host) {
  return *parse_thumbprint(DigestAlgorithm::Sha1, "sha1", host.sha1_thumbprint());
}

// Connects over loopback to the host's port with the host's configured ticket and its SHA-1 pin;
// callers pass a Transcript only when they capture stderr.
std::expected<NfcClient, NfcError> connect(const NfcHost& host, Transport transport,
                                           const Transcript& transcript = Transcript{}) {
  return connect_data_plane("127.0.0.1", host.port(), host.config().ticket, ticket_thumbprint(host), transport,
                            transcript);
}

// One read: its byte offset on the disk and its length.
struct Range {
  std::uint64_t offset;
  std::uint32_t length;
};

// Reads the ranges with all of them in flight (one at a time for a legacy host) and checks every byte against the
// host's disk; the text of the first failure, or nothing.
std::string read_and_check(NfcClient& client, const OpenedDisk& disk, const NfcHost& host,
                           const std::vector<Range>& ranges, std::uint32_t compression) {
  // A record host takes every range at once, so three ranges form one batch; a legacy host gets
  // batches of one, and the outer loop sends each only after the last is fully answered.
  const std::size_t depth = client.legacy ? 1 : ranges.size();
  for (std::size_t first = 0; first < ranges.size(); first += depth) {
    std::vector<ReadRequest> in_flight;
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<std::uint32_t> covered;
    // Each read gets a zero-filled buffer of its own length and a counter of the bytes received so
    // far; the three vectors share the index of in_flight.
    for (std::size_t i = first; i < std::min(first + depth, ranges.size()); ++i) {
      auto sent = send_read_request(client, disk.handle, ranges[i].offset, ranges[i].length, compression);
      if (!sent) return sent.error().message();
      in_flight.push_back(*sent);
      data.emplace_back(ranges[i].length);
      covered.push_back(0);
    }
    // Replies come as chunks, possibly interleaved across reads; chunk->index says which in-flight
    // read a chunk belongs to, and the loop ends once every read is fully covered.
    for (std::size_t done = 0; done < in_flight.size();) {
      auto chunk = receive_read_reply(client, in_flight);
      if (!chunk) return chunk.error().message();
      const ReadRequest& read = in_flight[chunk->index];
      const ChunkHeader& header = chunk->header;
      // The chunk must name its read's offset and total length and end within the read; widening
      // chunk_size to 64 bits keeps the end sum from wrapping in 32-bit arithmetic.
      if (header.base_offset != read.offset || header.total_length != read.length ||
          header.chunk_offset + std::uint64_t{header.chunk_size} > read.length) {
        return "a chunk that does not fit its read";
      }
      auto decoded = decode_chunk(header, chunk->data);
      if (!decoded) return decoded.error().message();
      // The decoded bytes land at the chunk's own offset within the read's buffer, so chunk
      // arrival order does not matter.
      std::copy(decoded->begin(), decoded->end(), data[chunk->index].begin() + header.chunk_offset);
      covered[chunk->index] += header.chunk_size;
      // A read counts as done only when its covered bytes equal its length exactly; e.g. a 1 MiB
      // read split into three chunks is done on the third.
      if (covered[chunk->index] == read.length) ++done;
    }
    // Bytes are compared against the host's disk only after the whole batch has arrived.
    for (std::size_t i = 0; i < in_flight.size(); ++i) {
      if (data[i] != host.disk().bytes(in_flight[i].offset, in_flight[i].length)) {
        return fmt::format("the bytes at offset {} differ from the disk", in_flight[i].offset);
      }
    }
  }
  // The empty string is success; callers compare the result with "".
  return "";
}

// The transcript goes to stderr, so file descriptor 2 is captured around the connect.
TEST(ConnectDataPlane, RecordDialectOverNfcsslWritesThisTranscript) {
  auto host = start_host({});
  ASSERT_TRUE(host);
  testing::CaptureFd err(2);
  auto client = connect(*host, Transport::Nfcssl, Transcript{true});
  const std::string transcript = err.take();
  ASSERT_TRUE(client.has_value()) << client.error().message();

  std::smatch tag;
  // The session tag is drawn at random, so it is pulled from the transcript with a regex for 16
  // base64-alphabet characters and spliced into the expected text.
  ASSERT_TRUE(std::regex_search(transcript, tag, std::regex("> THUMBPRINT_SHA2 ([A-Za-z0-9+/]{16})\n")));
  EXPECT_EQ(transcript,
            "greeting: SSL Required, SHA256 supported, NFCSSL supported\n"
            "first session tls TLSv1_3 TLS13_AES_256_GCM_SHA384\n"
            "> SESSION <ticket>\n"
            "> BANNER \n"
            "< 220 VMware Authentication Daemon Version 1.10: SSL Required\n"
            "> THUMBPRINT_SHA2 " + tag[1].str() + "\n"
            "< 200 " + host->sha256_thumbprint() + "\n"
            "> PROXY nfcssl\n"
            "< 200 Connect ha-nfcssl\n"
            "second session tls TLSv1_3 TLS13_AES_256_GCM_SHA384\n"
            "> handshake type 43\n"
            "> handshake type 33\n"
            "> handshake type 51\n"
            "< handshake type 36\n"
            "< handshake type 51\n"
            "> handshake type 54\n"
            "> handshake type 55\n"
            "> handshake type 52\n"
            "< handshake type 52\n");
  // The transcript shows <ticket> in place of the real ticket, which must appear nowhere in it.
  EXPECT_EQ(transcript.find(host->config().ticket), std::string::npos);
  EXPECT_TRUE(client->tls != nullptr);
  EXPECT_FALSE(client->legacy);
  // In the record dialect, the next record sequence after the connect is 3.
  EXPECT_EQ(client->next_sequence, 3u);
  // Turns the transcript off before ending the session, so the end writes no further lines to
  // stderr.
  client->transcript.enabled = false;
  ASSERT_TRUE(end_session(*client).has_value());
  // The host keeps a list of protocol violations it saw from the client; an empty list means none.
  EXPECT_EQ(host->violations(), std::vector<std::string>{});
}

// One dialect and transport pair for the parameterized session test.
struct Flow {
  bool legacy;
  Transport transport;
};

class FullSession : public ::testing::TestWithParam<Flow> {};

TEST_P(FullSession, ConnectOpenReadCloseEnd) {
  const Flow flow = GetParam();
  NfcHostConfig config;
  config.legacy = flow.legacy;
  // 16 MiB plus 4096 bytes, so the range at capacity minus 4096 reads the last 4096 bytes of the
  // disk.
  config.disk_size = (16ull << 20) + 4096;
  // The host answers reads in several interleaved chunks of mixed modes, so read_and_check must
  // reassemble them.
  config.chunks_per_read = 3;
  config.interleave = 4;
  config.chunk_mode = testing::ChunkMode::Mixed;
  // Only the legacy host gets a geometry; the legacy open derives the capacity from it and then
  // searches with probe reads.
  if (flow.legacy) config.geometry = std::array<std::uint32_t, 3>{16, 63, 32};
  auto host = start_host(config);
  ASSERT_TRUE(host);
  // Descriptor count before the client exists, to check that the client leaks none once it is
  // gone.
  const std::size_t descriptors = open_descriptors();
  {
    // The client lives in this block, so its socket is closed before the host and descriptor
    // checks below.
    auto client = connect(*host, flow.transport);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(client->legacy, flow.legacy);
    EXPECT_EQ(client->tls != nullptr, flow.transport == Transport::Nfcssl);
    // The legacy dialect uses no record sequences and stays at 0; the record dialect is at 3 after
    // the connect and 4 after the open.
    EXPECT_EQ(client->next_sequence, flow.legacy ? 0u : 3u);

    auto disk = open_disk(*client, kPath);
    ASSERT_TRUE(disk.has_value()) << disk.error().message();
    EXPECT_EQ(disk->capacity, host->disk().size());
    // A legacy open always yields handle 0; a record open returns the handle the host is
    // configured with.
    EXPECT_EQ(disk->handle, flow.legacy ? 0 : host->config().handle);
    EXPECT_EQ(client->next_sequence, flow.legacy ? 0u : 4u);

    // The first 1 MiB, 64 KiB at 5 MiB, and the last 4096 bytes of the disk, read with compression
    // 3; the next call uses compression 1.
    const std::vector<Range> ranges{{0, 1 << 20}, {5 << 20, 65536}, {disk->capacity - 4096, 4096}};
    EXPECT_EQ(read_and_check(*client, *disk, *host, ranges, 3), "");
    EXPECT_EQ(read_and_check(*client, *disk, *host, {{1 << 20, 1 << 20}, {3 << 20, 512}}, 1), "");
    ASSERT_TRUE(close_disk(*client, disk->handle).has_value());
    ASSERT_TRUE(end_session(*client).has_value());
  }
  // Waits up to 5 s for the host to see one session finish.
  EXPECT_TRUE(host->wait_finished(1, 5s));
  // Waits for the descriptor count to return to its earlier value and returns the count it
  // reached.
  EXPECT_EQ(wait_for_open_descriptors(descriptors), descriptors);
  EXPECT_EQ(host->violations(), std::vector<std::string>{});
}

// Runs all four dialect and transport pairs; the name generator gives names such as RecordNfcssl
// or LegacyNfc.
INSTANTIATE_TEST_SUITE_P(DialectsAndTransports, FullSession,
                         ::testing::Values(Flow{false, Transport::Nfcssl}, Flow{false, Transport::Nfc},
                                           Flow{true, Transport::Nfcssl}, Flow{true, Transport::Nfc}),
                         [](const ::testing::TestParamInfo<Flow>& flow) {
                           return std::string(flow.param.legacy ? "Legacy" : "Record") +
                                  (flow.param.transport == Transport::Nfcssl ? "Nfcssl" : "Nfc");
                         });

TEST(ConnectDataPlane, LegacyCapacitySearchAgainstTheHost) {
  // g = 512 * 16 * 63 * 20 = 10321920 bytes, the capacity the legacy geometry gives.
  constexpr std::uint64_t g = 512ull * 16 * 63 * 20;
  // Upward from G + 512 (2^k - 2) for the k-th probe: a disk of G + 5 MiB = G + 10240 * 512 answers 13 of them and
  // refuses the 14th, at G + 16382 * 512; bisecting 8192 * 512 bytes takes 13 more; with the first probe at G - 512,
  // 28 in all.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {{g, 2}, {g + 512, 4}, {g + (5ull << 20), 28}};
  for (auto [size, probes] : cases) {
    NfcHostConfig config;
    config.legacy = true;
    config.disk_size = size;
    config.geometry = std::array<std::uint32_t, 3>{16, 63, 20};
    auto host = start_host(config);
    ASSERT_TRUE(host);
    // Checks that the host derives the same byte count from the geometry.
    ASSERT_EQ(host->geometry_bytes(), g);
    auto client = connect(*host, Transport::Nfcssl);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    // Enabled only after the connect, so the capture holds just the open's lines.
    client->transcript.enabled = true;
    testing::CaptureFd err(2);
    auto disk = open_disk(*client, kPath);
    const std::string transcript = err.take();
    ASSERT_TRUE(disk.has_value()) << disk.error().message();
    EXPECT_EQ(disk->capacity, size);
    // The open reports the disk size and sector size, then how many probe reads the capacity
    // search took and the geometry capacity it started from.
    EXPECT_EQ(transcript, fmt::format("open: {} bytes, sector size 512\n"
                                      "capacity search: {} reads from the {} bytes the geometry gives\n",
                                      size, probes, g));
    EXPECT_EQ(host->violations(), std::vector<std::string>{});
  }
}

// A fault, where the client meets it, and the error it must give.
struct FaultCase {
  // Shown by SCOPED_TRACE when a case fails.
  std::string name;
  // Changes the default host configuration to set up this case's fault.
  std::function<void(NfcHostConfig&)> set_up;
  Transport transport;
  // Builds the expected message from the running host, because some messages contain its
  // certificate thumbprints.
  std::function<std::string(const NfcHost&)> error;
};

// Wraps a fixed expected message that does not depend on the host.
std::function<std::string(const NfcHost&)> text(std::string value) {
  return [value](const NfcHost&) { return value; };
}

// nth picks which occurrence at the site gets the fault, counting from 0; the DiskSession cases
// show reads 0 and 1 being the capacity probes.
HostFault fault(FaultKind kind, FaultSite site, std::uint32_t nth = 0) { return HostFault(kind, site, nth); }

// Sets the dialect and makes the injected fault the only one the host carries.
std::function<void(NfcHostConfig&)> with_fault(HostFault injected, bool legacy = false) {
  return [injected, legacy](NfcHostConfig& config) {
    config.legacy = legacy;
    config.faults = {injected};
  };
}

TEST(ConnectDataPlane, EachFaultGivesItsErrorAndLeavesNoSocketOpen) {
  const FaultCase cases[] = {
      {"not a greeting", [](auto& c) { c.greeting = "HTTP/1.0 400 Bad Request\r\n"; }, Transport::Nfcssl,
       text(R"(greeting: not a greeting line: "HTTP/1.0 400 Bad Request")")},
      {"no NFCSSL", [](auto& c) { c.features = std::vector<std::string>{"SHA256 supported"}; }, Transport::Nfcssl,
       text(R"(greeting: the host does not announce "NFCSSL supported"; announced: [SHA256 supported])")},
      {"greeting cut", with_fault(fault(FaultKind::CloseMidReply, FaultSite::Greeting)),
       Transport::Nfcssl, text("the host closed the connection during the greeting")},
      {"banner", [](auto& c) { c.banner_reply = "500 \"no\""; }, Transport::Nfcssl,
       text(R"(dialogue: BANNER was answered "500 \"no\"")")},
      {"thumbprint reply", [](auto& c) { c.thumbprint_reply = "200"; }, Transport::Nfcssl,
       text(R"(dialogue: THUMBPRINT_SHA2 was answered "200")")},
      {"announced thumbprint", with_fault(fault(FaultKind::WrongThumbprint, FaultSite::Dialogue)),
       Transport::Nfcssl,
       [](const NfcHost& host) {
         // The host announces the SHA-256 of its other certificate's DER, in colon hex, while it
         // presents its own certificate.
         std::array<std::uint8_t, 32> digest{};
         unsigned int size = 0;
         EVP_Digest(host.other_certificate_der().data(), host.other_certificate_der().size(), digest.data(), &size,
                    EVP_sha256(), nullptr);
         return "dialogue: the host announced thumbprint sha256:" + testing::colon_hex(digest) + " but presented " +
                host.sha256_thumbprint();
       }},
      {"proxy", [](auto& c) { c.proxy_reply = "200 Connect ha-nfc"; }, Transport::Nfcssl,
       text(R"(dialogue: PROXY nfcssl was answered "200 Connect ha-nfc")")},
      {"dialogue cut", with_fault(fault(FaultKind::CloseMidReply, FaultSite::Dialogue, 1)),
       Transport::Nfcssl, text("the host closed the connection during the dialogue")},
      {"second certificate", with_fault(fault(FaultKind::OtherCertificate, FaultSite::Dialogue)),
       Transport::Nfcssl,
       [](const NfcHost& host) {
         // The expected message names the pinned SHA-1 and the SHA-1 of the other certificate the
         // host presented.
         return "certificate thumbprint mismatch: expected sha1:" + host.sha1_thumbprint() + ", the host presented " +
                sha1_thumbprint_text(host.other_certificate_der());
       }},
      {"handshake type", with_fault(fault(FaultKind::HandshakeType, FaultSite::Handshake).with_code(37)),
       Transport::Nfcssl, text("handshake: expected a type 36 reply, the host sent type 37")},
      {"second handshake reply", with_fault(fault(FaultKind::HandshakeType, FaultSite::Handshake, 1).with_code(36)),
       Transport::Nfc, text("handshake: expected a type 51 reply, the host sent type 36")},
      {"handshake cut", with_fault(fault(FaultKind::CloseMidReply, FaultSite::Handshake).after(100)),
       Transport::Nfcssl, text("the host closed the connection during the handshake")},
      {"legacy handshake cut", with_fault(fault(FaultKind::CloseMidReply, FaultSite::Handshake), true),
       Transport::Nfc, text("the host closed the connection during the handshake")},
      {"set-up error", with_fault(fault(FaultKind::ErrorRecord, FaultSite::Setup, 1)),
       Transport::Nfcssl, text("opcode 9: the host reported error 5: injected failure")},
      {"set-up magic", with_fault(fault(FaultKind::BadMagic, FaultSite::Setup, 2)),
       Transport::Nfc, text("record: record header magic 0x00000000 is not 0xa100da7a")},
      {"set-up sequence", with_fault(fault(FaultKind::WrongSequence, FaultSite::Setup)),
       Transport::Nfcssl, text("record: opcode 2 sequence 0 was answered with opcode 2 sequence 1000")},
  };
  // Each case gets a fresh host, so one case's fault cannot reach the next.
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    NfcHostConfig config;
    c.set_up(config);
    auto host = start_host(config);
    ASSERT_TRUE(host);
    const std::size_t descriptors = open_descriptors();
    auto client = connect(*host, c.transport);
    // Every case here must make the connect fail.
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), c.error(*host));
    // The host sees the client leave only once the client's socket is closed.
    EXPECT_TRUE(host->wait_finished(1, 5s));
    // Even a failed connect must leave no descriptor open.
    EXPECT_EQ(wait_for_open_descriptors(descriptors), descriptors);
    EXPECT_EQ(host->violations(), std::vector<std::string>{});
  }
}

TEST(ConnectDataPlane, AWrongTicketThumbprintFailsTheFirstSession) {
  auto host = start_host({});
  ASSERT_TRUE(host);
  // Twenty 0xAB bytes, a SHA-1 pin that cannot match the host's certificate, so the failure is a
  // TLS error at the first session.
  const Thumbprint wrong{std::vector<std::uint8_t>(20, 0xAB), DigestAlgorithm::Sha1, "sha1"};
  auto client = connect_data_plane("127.0.0.1", host->port(), host->config().ticket, wrong, Transport::Nfcssl, {});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, NfcError::Kind::Tls);
  EXPECT_EQ(client.error().message(), "certificate thumbprint mismatch: expected sha1:" + hex_colon(wrong.digest) +
                                          ", the host presented " + host->sha1_thumbprint());
  // The host still sees the session end after the client gives up.
  EXPECT_TRUE(host->wait_finished(1, 5s));
}

TEST(ConnectDataPlane, ARefusedPortIsAConnectError) {
  const testing::RefusingPort refusing = testing::refusing_port();
  // The thumbprint plays no part, because the connection is never opened.
  const Thumbprint any{std::vector<std::uint8_t>(20, 0), DigestAlgorithm::Sha1, "sha1"};
  auto client = connect_data_plane("127.0.0.1", refusing.port, "ticket", any, Transport::Nfcssl, {});
  ASSERT_FALSE(client.has_value());
  // The OS error text and number are part of the message; 111 is the Linux code for a refused
  // connection.
  EXPECT_EQ(client.error().message(), "could not connect: Connection refused (os error 111)");
}

// Faults met after the connect: the error of the operation, and the socket closed once the client is dropped.
struct SessionFault {
  // Shown by SCOPED_TRACE when a case fails.
  std::string name;
  bool legacy;
  HostFault fault;
  std::string error;  // "" : the operation succeeds
  // Which operation runs after a successful open; a case whose open fails gives its error from the
  // open regardless.
  enum class Where { Open, Read, Close, End } where;
};

TEST(DiskSession, EachFaultGivesItsError) {
  using W = SessionFault::Where;
  // Errors quote the path in double quotes.
  const std::string path = R"("[datastore1] vm-1/vm-1.vmdk")";
  // In the legacy probe error, 10321408 is G - 512, the first capacity probe, so that fault ends
  // the open. When the legacy host closes or resets at the end, the end succeeds; in the record
  // dialect, a close there is an error.
  const SessionFault cases[] = {
      {"open error", false, fault(FaultKind::ErrorRecord, FaultSite::Open),
       "open " + path + ": the host reported error 5: injected failure", W::Open},
      {"open status", false, fault(FaultKind::BadStatus, FaultSite::Open).with_code(9),
       "open " + path + ": the host returned status 9", W::Open},
      {"open short", false, fault(FaultKind::ShortReply, FaultSite::Open),
       "record: the open reply holds 59 bytes instead of 60", W::Open},
      {"legacy open error", true, fault(FaultKind::ErrorRecord, FaultSite::Open),
       "open " + path + ": the host reported error 5: injected failure", W::Open},
      {"legacy open type", true, fault(FaultKind::WrongOpcode, FaultSite::Open),
       "open " + path + ": expected a type 22 reply, the host sent type 36", W::Open},
      {"legacy probe error", true, fault(FaultKind::ErrorRecord, FaultSite::Read).with_code(3),
       "read 512 bytes at offset 10321408: the host reported error 3: injected failure", W::Open},
      {"read status", false, fault(FaultKind::BadStatus, FaultSite::Read).with_code(2),
       "read 65536 bytes at offset 1048576: the host returned status 2", W::Read},
      {"read error", false, fault(FaultKind::ErrorRecord, FaultSite::Read),
       "read 65536 bytes at offset 1048576: the host reported error 5: injected failure", W::Read},
      {"read sequence", false, fault(FaultKind::WrongSequence, FaultSite::Read),
       "record: opcode 7 sequence 1004 answers no read in flight", W::Read},
      {"read too large", false, fault(FaultKind::ReplyTooLarge, FaultSite::Read),
       "record: the reply to opcode 7 announces 1048577 bytes, more than 1048576", W::Read},
      {"read cut", false, fault(FaultKind::CloseMidReply, FaultSite::Read),
       "the host closed the connection during the record", W::Read},
      // The two capacity probes of the open are reads 0 and 1.
      {"legacy read mismatch", true, fault(FaultKind::LegacyMismatch, FaultSite::Read, 2),
       "read 65536 bytes at offset 1048576 was answered with 65536 bytes at offset 1048576 (65536 sent), 65559 bytes "
       "announced",
       W::Read},
      {"close error", false, fault(FaultKind::ErrorRecord, FaultSite::Close),
       "opcode 5: the host reported error 5: injected failure", W::Close},
      {"legacy close error", true, fault(FaultKind::ErrorRecord, FaultSite::Close),
       "close: the host reported error 5: injected failure", W::Close},
      {"end cut", false, fault(FaultKind::CloseMidReply, FaultSite::End).after(0),
       "the host closed the connection during the record", W::End},
      {"legacy end closed", true, fault(FaultKind::CloseMidReply, FaultSite::End).after(0), "",
       W::End},
      {"legacy end reset", true, fault(FaultKind::Reset, FaultSite::End), "", W::End},
      {"legacy end error", true, fault(FaultKind::ErrorRecord, FaultSite::End),
       "end: the host reported error 5: injected failure", W::End},
  };
  for (const SessionFault& c : cases) {
    SCOPED_TRACE(c.name);
    NfcHostConfig config;
    config.legacy = c.legacy;
    // A disk of exactly its geometry, 10321920 bytes: the legacy open probes it twice.
    config.disk_size = 512 * 16 * 63 * 20;
    config.geometry = std::array<std::uint32_t, 3>{16, 63, 20};
    config.faults = {c.fault};
    auto host = start_host(config);
    ASSERT_TRUE(host);
    const std::size_t descriptors = open_descriptors();
    std::string error;
    {
      auto client = connect(*host, Transport::Nfcssl);
      ASSERT_TRUE(client.has_value()) << client.error().message();
      auto disk = open_disk(*client, kPath);
      if (!disk) {
        error = disk.error().message();
      } else if (c.where == SessionFault::Where::Read) {
        // One 64 KiB read at 1 MiB with compression 0, checked against the disk.
        error = read_and_check(*client, *disk, *host, {{1 << 20, 65536}}, 0);
      } else if (c.where == SessionFault::Where::Close) {
        auto closed = close_disk(*client, disk->handle);
        if (!closed) error = closed.error().message();
      } else if (c.where == SessionFault::Where::End) {
        auto ended = end_session(*client);
        if (!ended) error = ended.error().message();
      }
    }
    // A case expecting "" passes only when every step it ran succeeded.
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(host->wait_finished(1, 5s));
    EXPECT_EQ(wait_for_open_descriptors(descriptors), descriptors);
  }
}

}  // namespace
}  // namespace quenlox
