// The test host against a raw client written here with plain socket and OpenSSL calls: the bytes of the greeting,
// the dialogue, both handshakes, records and legacy messages, the interleaving and the faults.

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include "nfc/record/wire.hpp"
#include "support/nfc_host.hpp"
#include "transport/socket.hpp"

namespace quenlox::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The first header word of every record, in both directions; read_record hands it back as magic.
constexpr std::uint32_t magic = 0xa100da7a;
// Sent after THUMBPRINT or THUMBPRINT_SHA2, and copied to byte 4 of message 43 by tag_message.
constexpr std::string_view tag = "AbCd0123+/xyzQRS";
// The disk path of every open. It goes out as a record trailer or after a legacy message, outside
// any declared length.
const std::string path = "[datastore1] vm-1/vm-1.vmdk";

// Little-endian writers, lowest byte first, matching at32 and at64.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Little-endian read of the word at byte i. Callers keep i + 4 within b.
std::uint32_t at32(const Bytes& b, std::size_t i) {
  return static_cast<std::uint32_t>(b[i]) | static_cast<std::uint32_t>(b[i + 1]) << 8 |
         static_cast<std::uint32_t>(b[i + 2]) << 16 | static_cast<std::uint32_t>(b[i + 3]) << 24;
}
// Low word first. For example, bytes 01 00 00 00 02 00 00 00 read as 0x0000000200000001.
std::uint64_t at64(const Bytes& b, std::size_t i) {
  return at32(b, i) | static_cast<std::uint64_t>(at32(b, i + 4)) << 32;
}

// Builds a zeroed 264-byte handshake or legacy message: type in the first word, then each (byte
// offset, value) pair as a word. For example, message(51, {{4, 12}, {8, 1}}) holds 51 at 0, 12 at
// 4 and 1 at 8. Callers may append bytes past 264.
Bytes message(std::uint32_t type, std::initializer_list<std::pair<std::size_t, std::uint32_t>> words = {}) {
  Bytes m(264, 0);
  auto set = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  set(0, type);
  for (auto [at, v] : words) set(at, v);
  return m;
}

// Header of magic, opcode, payload length and sequence, 16 bytes in all. The trailer follows the
// payload but is not counted in the length word. An open's path therefore rides outside the 60
// counted bytes.
Bytes record(std::uint32_t opcode, std::uint32_t sequence, const Bytes& payload, const Bytes& trailer = {}) {
  Bytes r;
  put32(r, magic);
  put32(r, opcode);
  put32(r, static_cast<std::uint32_t>(payload.size()));
  put32(r, sequence);
  r.insert(r.end(), payload.begin(), payload.end());
  r.insert(r.end(), trailer.begin(), trailer.end());
  return r;
}

// Uppercase hex pairs joined by colons, the form the host replies with. n follows the digest: 20
// bytes for SHA-1, 32 for SHA-256, and the 64-byte buffer holds either.
std::string sha_hex(const EVP_MD* md, const Bytes& data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  std::string text;
  for (unsigned int i = 0; i < n; ++i) text += fmt::format("{}{:02X}", i ? ":" : "", out[i]);
  return text;
}

// A client of the plainest kind: a socket and, when asked, an OpenSSL session over it that accepts any certificate.
class RawClient {
 public:
  // A 10-second receive timeout makes a read on a silent host return instead of hanging the test.
  // connected_ is stored rather than asserted so the test body can ASSERT on it.
  explicit RawClient(std::uint16_t port) : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    socket_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // No verification, so whatever certificate the host presents, including another certificate
    // under a fault, still completes the handshake.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    // SSL_write uses plain write(): a host that left must give an error, not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocks SIGPIPE for the calling thread only.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  }

  bool connected() const { return connected_; }

  // A fresh SSL object each call replaces the previous one. The same socket is handshaken twice:
  // before PROXY and again after it.
  bool start_tls() {
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), socket_.fd());
    return SSL_connect(ssl_.get()) == 1;
  }
  void drop_tls() { ssl_.reset(); }  // no closing alert

  Bytes peer_der() {
    // i2d_X509 runs twice: first with nullptr to learn the DER length, then to write into der
    // through the advancing pointer. This needs a live session.
    X509* cert = SSL_get0_peer_certificate(ssl_.get());
    Bytes der(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
    std::uint8_t* at = der.data();
    i2d_X509(cert, &at);
    return der;
  }

  // Goes through the TLS session when one exists; otherwise it uses a raw send with MSG_NOSIGNAL.
  void send(const Bytes& bytes) {
    if (ssl_) {
      ASSERT_EQ(SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    } else {
      ASSERT_EQ(::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
  }
  void line(std::string_view text) {
    // Dialogue lines end in CRLF.
    std::string wire = std::string(text) + "\r\n";
    send(Bytes(wire.begin(), wire.end()));
  }

  // Up to n bytes; fewer only when the connection ends first.
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      long now = ssl_ ? SSL_read(ssl_.get(), out.data() + got, static_cast<int>(n - got))
                      : ::recv(socket_.fd(), out.data() + got, n - got, 0);
      // Any result of zero or below stops the loop, and whatever arrived so far is returned.
      if (now <= 0) break;
      got += static_cast<std::size_t>(now);
    }
    out.resize(got);
    return out;
  }
  std::string read_line() {
    std::string text;
    // Reads one byte at a time so nothing past the newline is consumed. A TLS handshake or binary
    // messages begin right after reply lines. On end of stream it returns what it has, possibly
    // empty.
    while (text.empty() || text.back() != '\n') {
      Bytes one = read(1);
      if (one.empty()) break;
      text.push_back(static_cast<char>(one[0]));
    }
    return text;
  }
  // Consumes one byte when there is one; true only when nothing more arrives.
  bool at_end() { return read(1).empty(); }
  void close() {
    // The session is freed without an alert before the socket closes.
    ssl_.reset();
    socket_.close();
  }

  // Left all zero when the header is short, so a reset shows as magic 0.
  struct Record {
    std::uint32_t magic = 0, opcode = 0, length = 0, sequence = 0;
    Bytes payload;
  };
  // Reads the header, then exactly length payload bytes. Data after the payload, such as chunk
  // bytes or error text, is left for the caller to read.
  Record read_record() {
    Bytes h = read(16);
    if (h.size() != 16) return {};
    Record r{at32(h, 0), at32(h, 4), at32(h, 8), at32(h, 12), {}};
    r.payload = read(r.length);
    return r;
  }

 private:
  Socket socket_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  bool connected_ = false;
};

std::unique_ptr<NfcHost> start(NfcHostConfig config) {
  auto host = NfcHost::start(std::move(config));
  // On failure this returns nullptr after the failed expectation.
  EXPECT_TRUE(host.has_value()) << (host ? "" : host.error());
  return host ? std::move(*host) : nullptr;
}

// Greeting, first session, dialogue and switch; returns the THUMBPRINT reply.
std::string through_dialogue(RawClient& client, const NfcHost& host, bool clear = false) {
  // Skips the greeting, then keeps the server's order: SESSION, BANNER, its 220 reply, the
  // thumbprint request and its reply, then PROXY.
  client.read_line();
  EXPECT_TRUE(client.start_tls());
  client.line("SESSION " + host.config().ticket);
  client.line("BANNER ");
  EXPECT_TRUE(client.read_line().starts_with("220"));
  // The legacy dialect takes THUMBPRINT, the other THUMBPRINT_SHA2.
  client.line(std::string(host.config().legacy ? "THUMBPRINT " : "THUMBPRINT_SHA2 ") + std::string(tag));
  std::string thumbprint = client.read_line();
  client.line(clear ? "PROXY nfc" : "PROXY nfcssl");
  EXPECT_EQ(client.read_line(), clear ? "200 Connect ha-nfc\r\n" : "200 Connect ha-nfcssl\r\n");
  // No alert is sent, so the socket carries straight on. clear keeps plaintext after PROXY nfc;
  // otherwise TLS starts again.
  client.drop_tls();
  if (!clear) {
    EXPECT_TRUE(client.start_tls());
  }
  return thumbprint;
}

Bytes tag_message() {
  Bytes m = message(43);
  std::copy(tag.begin(), tag.end(), m.begin() + 4);
  return m;
}

// The record handshake and the three set-up records; the next sequence is then 3.
void record_handshake(RawClient& client) {
  // Sends 43, 33 and 51 (words 12 and 1) before reading, and expects replies typed 36 then 51.
  // Sending 2 instead of 1 is reported as a violation. Then come 54 (words 7, 7) with text
  // appended past byte 264, 55 and 52, which draws reply 52.
  client.send(tag_message());
  client.send(message(33));
  client.send(message(51, {{4, 12}, {8, 1}}));
  EXPECT_EQ(at32(client.read(264), 0), 36u);
  EXPECT_EQ(at32(client.read(264), 0), 51u);
  Bytes m54 = message(54, {{4, 7}, {8, 7}});
  for (char c : std::string_view("quenloxnbdmode")) m54.push_back(static_cast<std::uint8_t>(c));
  client.send(m54);
  client.send(message(55, {{4, 3}}));
  client.send(message(52));
  EXPECT_EQ(at32(client.read(264), 0), 52u);
  // Three set-up records take sequences 0, 1 and 2. The host must echo each opcode with its own
  // sequence, in order.
  client.send(record(2, 0, Bytes(16, 0)));
  client.send(record(9, 1, Bytes(12, 0)));
  client.send(record(22, 2, Bytes{1, 0, 0, 0}));
  for (std::uint32_t expected : {2u, 9u, 22u}) {
    auto r = client.read_record();
    EXPECT_EQ(r.magic, magic);
    EXPECT_EQ(r.opcode, expected);
    EXPECT_EQ(r.sequence, expected == 2 ? 0u : expected == 9 ? 1u : 2u);
  }
}

// 60 bytes: name length at 0, 2 at 16 and 30 at 20. The name itself goes as the record trailer.
Bytes open_payload(const std::string& name) {
  Bytes p(60, 0);
  store_u32_le(p, 0, static_cast<std::uint32_t>(name.size()));
  store_u32_le(p, 16, 2);
  store_u32_le(p, 20, 30);
  return p;
}

// 44 bytes: handle, 1, code, 64-bit offset and length, the length twice as a word, then 0. The
// code selects the chunk encoding the client asks for.
Bytes read_payload(std::uint64_t handle, std::uint32_t code, std::uint64_t offset, std::uint32_t length) {
  Bytes p;
  put64(p, handle);
  put32(p, 1);
  put32(p, code);
  put64(p, offset);
  put64(p, length);
  put32(p, length);
  put32(p, length);
  put32(p, 0);
  return p;
}

// Code 0 is returned as is. Code 1 must inflate to exactly size. Any other code is read as skipz:
// first word the decoded size, second word skipped, then offset/length segments copied into a
// zeroed buffer, so gaps stay zero.
Bytes decode(std::uint32_t code, const Bytes& wire, std::uint32_t size) {
  if (code == 0) return wire;
  Bytes out(size, 0);
  if (code == 1) {
    uLongf n = size;
    EXPECT_EQ(uncompress(out.data(), &n, wire.data(), static_cast<uLong>(wire.size())), Z_OK);
    EXPECT_EQ(n, size);
    return out;
  }
  EXPECT_EQ(at32(wire, 0), size);
  for (std::size_t at = 8; at + 8 <= wire.size();) {
    std::uint32_t offset = at32(wire, at);
    std::uint32_t n = at32(wire, at + 4);
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at + 8), n, out.begin() + offset);
    at += 8 + n;
  }
  return out;
}

struct ChunkSeen {
  std::uint32_t sequence;
  std::uint32_t chunk_offset;
  std::uint32_t code;
};

// Receives chunks until every read (sequence -> offset, length) is covered; fills `got` per sequence.
std::vector<ChunkSeen> collect(RawClient& client,
                               const std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>>& reads,
                               std::map<std::uint32_t, Bytes>& got) {
  // Each chunk is written at its offset under its sequence. 0xee prefill makes any byte no chunk
  // covered show up in the comparison. The loop ends once chunk sizes add up to the summed read
  // lengths.
  std::vector<ChunkSeen> order;
  std::map<std::uint32_t, std::uint64_t> covered;
  std::uint64_t total = 0;
  std::uint64_t want = 0;
  for (auto& [sequence, read] : reads) {
    want += read.second;
    got[sequence].assign(read.second, 0xee);
  }
  while (total < want) {
    auto r = client.read_record();
    // Each chunk header must be opcode 7 with a 44-byte payload and the sequence of a pending
    // read. Anything else ends collection with a failure and returns the order so far.
    if (r.payload.size() != 44 || r.opcode != 7 || !reads.contains(r.sequence)) {
      ADD_FAILURE() << "unexpected record opcode " << r.opcode << " sequence " << r.sequence;
      return order;
    }
    auto [offset, length] = reads.at(r.sequence);
    // Reply layout: status 0 at 0, code at 12, read offset at 16, read length at 24, chunk offset
    // at 28, chunk size at 32, wire length at 36. The chunk bytes follow the record.
    EXPECT_EQ(at64(r.payload, 0), 0u);
    EXPECT_EQ(at64(r.payload, 16), offset);
    EXPECT_EQ(at32(r.payload, 24), length);
    std::uint32_t code = at32(r.payload, 12);
    std::uint32_t chunk_offset = at32(r.payload, 28);
    std::uint32_t chunk_size = at32(r.payload, 32);
    Bytes plain = decode(code, client.read(at32(r.payload, 36)), chunk_size);
    EXPECT_LE(chunk_offset + chunk_size, length);
    std::copy(plain.begin(), plain.end(), got[r.sequence].begin() + chunk_offset);
    total += chunk_size;
    order.push_back({r.sequence, chunk_offset, code});
  }
  return order;
}

TEST(TestHostWire, RecordDialectSessionByteForByte) {
  NfcHostConfig config;
  config.disk_size = (8 << 20) + 4096;
  // Three chunks per read give six chunks for the two reads below. Mixed mode must use each of
  // codes 0, 1 and 3 among them.
  config.chunks_per_read = 3;
  config.interleave = 2;
  config.chunk_mode = ChunkMode::Mixed;
  auto host = start(config);
  ASSERT_TRUE(host);
  RawClient client(host->port());
  ASSERT_TRUE(client.connected());
  // The full greeting lists SHA256 and NFCSSL, unlike the legacy one.
  EXPECT_EQ(client.read_line(),
            "220 VMware Authentication Daemon Version 1.10: SSL Required, SHA256 supported, NFCSSL supported\r\n");
  ASSERT_TRUE(client.start_tls());
  // Kept to check that the second handshake shows the same certificate and that both host
  // thumbprints derive from it.
  Bytes first = client.peer_der();
  client.line("SESSION " + config.ticket);
  client.line("BANNER ");
  EXPECT_TRUE(client.read_line().starts_with("220 "));
  client.line("THUMBPRINT_SHA2 " + std::string(tag));
  EXPECT_EQ(client.read_line(), "200 " + sha_hex(EVP_sha256(), first) + "\r\n");
  EXPECT_EQ(host->sha256_thumbprint(), sha_hex(EVP_sha256(), first));
  EXPECT_EQ(host->sha1_thumbprint(), sha_hex(EVP_sha1(), first));
  client.line("PROXY nfcssl");
  EXPECT_EQ(client.read_line(), "200 Connect ha-nfcssl\r\n");
  client.drop_tls();
  ASSERT_TRUE(client.start_tls());
  EXPECT_EQ(client.peer_der(), first);
  record_handshake(client);

  // Sequence 3 follows the three set-up records. The reply must carry status 0, the configured
  // handle at 8, the disk size at 28 and 512 at 36.
  client.send(record(4, 3, open_payload(path), Bytes(path.begin(), path.end())));
  auto opened = client.read_record();
  ASSERT_EQ(opened.payload.size(), 60u);
  EXPECT_EQ(opened.opcode, 4u);
  EXPECT_EQ(opened.sequence, 3u);
  EXPECT_EQ(at64(opened.payload, 0), 0u);
  EXPECT_EQ(at64(opened.payload, 8), config.handle);
  EXPECT_EQ(at64(opened.payload, 28), config.disk_size);
  EXPECT_EQ(at32(opened.payload, 36), 512u);

  // Two reads in flight, the second one cut at the disk's end.
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> reads{{4, {1 << 20, 1 << 20}}, {5, {8 << 20, 4096}}};
  for (auto& [sequence, read] : reads)
    client.send(record(7, sequence, read_payload(config.handle, 3, read.first, read.second)));
  std::map<std::uint32_t, Bytes> got;
  auto order = collect(client, reads, got);
  EXPECT_EQ(order.size(), 6u);
  for (auto& [sequence, read] : reads) EXPECT_EQ(got[sequence], host->disk().bytes(read.first, read.second));
  std::set<std::uint32_t> codes;
  for (auto& seen : order) codes.insert(seen.code);
  EXPECT_EQ(codes, (std::set<std::uint32_t>{0, 1, 3}));

  // Opcode 5 with the handle and a zero word, then opcode 3. Each is echoed with its sequence, and
  // after the opcode 3 reply the host closes.
  client.send(record(5, 6, [&] {
    Bytes p;
    put64(p, config.handle);
    put64(p, 0);
    return p;
  }()));
  auto closed = client.read_record();
  EXPECT_EQ(closed.opcode, 5u);
  EXPECT_EQ(closed.sequence, 6u);
  client.send(record(3, 7, Bytes(16, 0)));
  auto ended = client.read_record();
  EXPECT_EQ(ended.opcode, 3u);
  EXPECT_EQ(ended.sequence, 7u);
  EXPECT_TRUE(client.at_end());
  client.close();
  // One finished connection and no recorded violations: the host accepted every step above.
  EXPECT_TRUE(host->wait_finished(1, 5s));
  EXPECT_EQ(host->violations(), std::vector<std::string>{});
  auto events = host->events();
  // The host logs each read in decimal with its code and sequence.
  EXPECT_NE(std::find(events.begin(), events.end(), "read offset=1048576 length=1048576 code=3 seq=4"), events.end());
}

TEST(TestHostWire, LegacyDialectInClearText) {
  NfcHostConfig config;
  config.legacy = true;
  config.geometry = std::array<std::uint32_t, 3>{4, 16, 63};
  // g = 512 * 4 * 16 * 63 = 2064384 bytes. The disk is one sector longer, so the sector at g is
  // its last one.
  std::uint64_t g = 512ull * 4 * 16 * 63;
  config.disk_size = g + 512;
  auto host = start(config);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->geometry_bytes(), g);
  RawClient client(host->port());
  EXPECT_EQ(client.read_line(), "220 VMware Authentication Daemon Version 1.10: SSL Required, NFCSSL supported\r\n");
  ASSERT_TRUE(client.start_tls());
  Bytes first = client.peer_der();
  client.line("SESSION " + config.ticket);
  client.line("BANNER ");
  client.read_line();
  client.line("THUMBPRINT " + std::string(tag));
  // The legacy THUMBPRINT reply is the SHA-1 of the certificate, and no second TLS session follows
  // PROXY nfc.
  EXPECT_EQ(client.read_line(), "200 " + sha_hex(EVP_sha1(), first) + "\r\n");
  client.line("PROXY nfc");
  EXPECT_EQ(client.read_line(), "200 Connect ha-nfc\r\n");
  client.drop_tls();

  client.send(tag_message());
  client.send(message(33));
  // Only messages 43 and 33 are exchanged, answered by 36. There is no 51 exchange.
  EXPECT_EQ(at32(client.read(264), 0), 36u);

  // Word 4 holds the path length including its NUL, and the NUL-terminated path follows the 264
  // bytes. The reply typed 22 carries 512 and the configured geometry.
  Bytes open = message(21, {{4, static_cast<std::uint32_t>(path.size() + 1)}, {8, 30}});
  open.insert(open.end(), path.begin(), path.end());
  open.push_back(0);
  client.send(open);
  Bytes reply = client.read(264);
  EXPECT_EQ(at32(reply, 0), 22u);
  EXPECT_EQ(at32(reply, 12), 512u);
  EXPECT_EQ(at32(reply, 16), 4u);
  EXPECT_EQ(at32(reply, 20), 16u);
  EXPECT_EQ(at32(reply, 24), 63u);

  // The last sector reads; the one past the end is refused with code 17.
  Bytes read = message(46, {{20, 512}});
  // The 64-bit read offset is written into bytes 12 to 19.
  for (int i = 0; i < 8; ++i) read[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(g >> (8 * i));
  client.send(read);
  Bytes data = client.read(264);
  EXPECT_EQ(at32(data, 0), 46u);
  // Length at 8 counts a 24-byte header plus 512 data bytes. The header repeats the offset at 8
  // and 512 at 16 and 20.
  EXPECT_EQ(at32(data, 8), 512u + 24);
  Bytes header = client.read(24);
  EXPECT_EQ(at64(header, 8), g);
  EXPECT_EQ(at32(header, 16), 512u);
  EXPECT_EQ(at32(header, 20), 512u);
  EXPECT_EQ(client.read(512), host->disk().bytes(g, 512));
  // g + 512 is the disk size, so this sector lies past the end. The refusal is typed 20 with 17 at
  // 8, and its text length at 12 counts a trailing NUL.
  for (int i = 0; i < 8; ++i) read[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((g + 512) >> (8 * i));
  client.send(read);
  Bytes refused = client.read(264);
  EXPECT_EQ(at32(refused, 0), 20u);
  EXPECT_EQ(at32(refused, 8), 17u);
  Bytes text = client.read(at32(refused, 12));
  EXPECT_EQ(text.back(), 0);

  // Messages 24 and 4 are each answered with their own type, then the host closes.
  client.send(message(24));
  EXPECT_EQ(at32(client.read(264), 0), 24u);
  client.send(message(4));
  EXPECT_EQ(at32(client.read(264), 0), 4u);
  EXPECT_TRUE(client.at_end());
  client.close();
  EXPECT_TRUE(host->wait_finished(1, 5s));
  EXPECT_EQ(host->violations(), std::vector<std::string>{});
}

TEST(TestHostWire, ShuffledChunksFollowTheSeedAlone) {
  // Three 1 MiB raw reads at four chunks each give 12 chunks. The lambda returns (sequence, chunk
  // offset) in arrival order, after checking the reassembled bytes.
  auto orders = [](std::uint64_t seed) {
    NfcHostConfig config;
    config.chunks_per_read = 4;
    config.interleave = 3;
    config.shuffle_seed = seed;
    auto host = start(config);
    RawClient client(host->port());
    through_dialogue(client, *host);
    record_handshake(client);
    client.send(record(4, 3, open_payload(path), Bytes(path.begin(), path.end())));
    client.read_record();
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> reads{
        {4, {0, 1 << 20}}, {5, {1 << 20, 1 << 20}}, {6, {2 << 20, 1 << 20}}};
    for (auto& [sequence, read] : reads) {
      client.send(record(7, sequence, read_payload(config.handle, 0, read.first, read.second)));
    }
    std::map<std::uint32_t, Bytes> got;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (auto& chunk : collect(client, reads, got)) seen.emplace_back(chunk.sequence, chunk.chunk_offset);
    for (auto& [sequence, read] : reads) EXPECT_EQ(got[sequence], host->disk().bytes(read.first, read.second));
    return seen;
  };
  auto a = orders(7);
  EXPECT_EQ(a.size(), 12u);
  // Equal seeds give the same order and another seed a different one. An unsorted order means
  // chunks did not arrive by sequence then offset.
  EXPECT_EQ(orders(7), a);
  EXPECT_NE(orders(8), a);
  EXPECT_FALSE(std::is_sorted(a.begin(), a.end()));
}

TEST(TestHostWire, TheHostNamesTheClientsBreaches) {
  NfcHostConfig config;
  auto host = start(config);
  RawClient client(host->port());
  client.read_line();
  ASSERT_TRUE(client.start_tls());
  // A wrong ticket makes the host close and record one violation quoting it.
  client.line("SESSION not-the-ticket");
  EXPECT_TRUE(client.at_end());
  client.close();
  ASSERT_TRUE(host->wait_finished(1, 5s));
  ASSERT_EQ(host->violations().size(), 1u);
  EXPECT_EQ(host->violations()[0], "SESSION carried ticket \"not-the-ticket\"");

  RawClient second(host->port());
  through_dialogue(second, *host);
  second.send(tag_message());
  second.send(message(33));
  // Word 8 is 2 here against 1 in record_handshake. The host still sends both replies, 528 bytes,
  // but records a violation.
  second.send(message(51, {{4, 12}, {8, 2}}));
  second.read(264 * 2);
  Bytes m54 = message(54, {{4, 7}, {8, 7}});
  for (char c : std::string_view("quenloxnbdmode")) m54.push_back(static_cast<std::uint8_t>(c));
  second.send(m54);
  second.send(message(55, {{4, 3}}));
  second.send(message(52));
  second.read(264);
  // The first set-up record carries sequence 5. The host answers it yet records the third
  // violation.
  second.send(record(2, 5, Bytes(16, 0)));
  second.read_record();
  second.close();
  ASSERT_TRUE(host->wait_finished(2, 5s));
  auto breaches = host->violations();
  ASSERT_EQ(breaches.size(), 3u);
  EXPECT_EQ(breaches[1], "handshake message 51 holds other bytes than it should");
  EXPECT_EQ(breaches[2], "opcode 2 came with sequence 5 instead of 0");
}

// Each fault as the raw client meets it, on a record session brought to the open.
struct FaultCase {
  const char* name;
  HostFault fault;
  // Runs after through_dialogue and record_handshake, so the open takes sequence 3 and the read
  // sequence 4.
  std::function<void(RawClient&, const NfcHost&)> check;
};

void open_disk(RawClient& client) { client.send(record(4, 3, open_payload(path), Bytes(path.begin(), path.end()))); }

void read_at(RawClient& client, const NfcHost& host, std::uint32_t sequence) {
  // A raw read, code 0, of the first 4096 bytes.
  client.send(record(7, sequence, read_payload(host.config().handle, 0, 0, 4096)));
}

// Opens the disk, then reads its first 4096 bytes: the first record of the answer.
RawClient::Record first_read_reply(RawClient& client, const NfcHost& host) {
  open_disk(client);
  client.read_record();
  read_at(client, host, 4);
  return client.read_record();
}

TEST(TestHostWire, InjectedFaults) {
  const std::vector<FaultCase> cases = {
      {"error record on a read", HostFault(FaultKind::ErrorRecord).with_code(3).with_text("no such luck"),
       [](RawClient& c, const NfcHost& h) {
         // An opcode 1 record under the read's sequence: a 16-byte payload with the code in its
         // first 64 bits and the text length at 12. The text follows the record.
         auto r = first_read_reply(c, h);
         EXPECT_EQ(r.opcode, 1u);
         EXPECT_EQ(r.sequence, 4u);
         ASSERT_EQ(r.payload.size(), 16u);
         EXPECT_EQ(at64(r.payload, 0), 3u);
         Bytes text = c.read(at32(r.payload, 12));
         EXPECT_EQ(std::string(text.begin(), text.end()), "no such luck");
         read_at(c, h, 5);  // the next read is answered as usual
         EXPECT_EQ(c.read_record().opcode, 7u);
       }},
      {"error record on the open, then its reply", HostFault(FaultKind::ErrorRecord, FaultSite::Open),
       [](RawClient& c, const NfcHost&) {
         // At the open site the error record comes first, and the normal open reply still follows.
         open_disk(c);
         auto error = c.read_record();
         EXPECT_EQ(error.opcode, 1u);
         c.read(at32(error.payload, 12));
         auto reply = c.read_record();
         EXPECT_EQ(reply.opcode, 4u);
         EXPECT_EQ(reply.sequence, 3u);
       }},
      {"bad read status", HostFault(FaultKind::BadStatus).with_code(2),
       [](RawClient& c, const NfcHost& h) {
         auto r = first_read_reply(c, h);
         // The status word holds the injected 2, and the wire length is 0.
         EXPECT_EQ(at64(r.payload, 0), 2u);
         EXPECT_EQ(at32(r.payload, 36), 0u);
       }},
      {"bad open status", HostFault(FaultKind::BadStatus, FaultSite::Open).with_code(5),
       [](RawClient& c, const NfcHost&) {
         open_disk(c);
         EXPECT_EQ(at64(c.read_record().payload, 0), 5u);
       }},
      {"closed mid-reply", HostFault(FaultKind::CloseMidReply).after(100),
       [](RawClient& c, const NfcHost& h) {
         open_disk(c);
         c.read_record();
         read_at(c, h, 4);
         // The host sends only the first 100 bytes of the open reply, then closes. The 16-byte
         // header plus the 60-byte payload is 76, so the cut falls inside the read reply.
         EXPECT_EQ(c.read(200).size(), 100u);
       }},
      {"reset instead of a reply", HostFault(FaultKind::Reset),
       [](RawClient& c, const NfcHost& h) { EXPECT_EQ(first_read_reply(c, h).magic, 0u); }},
      {"short open reply", HostFault(FaultKind::ShortReply, FaultSite::Open),
       [](RawClient& c, const NfcHost&) {
         open_disk(c);
         // The open reply payload is one byte short of 60.
         EXPECT_EQ(c.read_record().payload.size(), 59u);
       }},
      {"read reply of another sequence", HostFault(FaultKind::WrongSequence),
       [](RawClient& c, const NfcHost& h) { EXPECT_EQ(first_read_reply(c, h).sequence, 1004u); }},
      {"chunk too large", HostFault(FaultKind::ReplyTooLarge),
       [](RawClient& c, const NfcHost& h) { EXPECT_EQ(at32(first_read_reply(c, h).payload, 36), 1048577u); }},
      {"chunk checksum broken", HostFault(FaultKind::ChunkCorrupt),
       [](RawClient& c, const NfcHost& h) {
         auto r = first_read_reply(c, h);
         // The chunk size still says 4096, while the wire length is one byte less.
         EXPECT_EQ(at32(r.payload, 32), 4096u);
         EXPECT_EQ(at32(r.payload, 36), 4095u);
       }},
  };
  for (const FaultCase& each : cases) {
    SCOPED_TRACE(each.name);
    NfcHostConfig config;
    config.faults = {each.fault};
    // Each case gets its own host carrying only its fault.
    auto host = start(config);
    RawClient client(host->port());
    through_dialogue(client, *host);
    record_handshake(client);
    each.check(client, *host);
  }
}

TEST(TestHostWire, LegacyFaults) {
  struct LegacyCase {
    const char* name;
    HostFault fault;
    Bytes request;
    std::function<void(RawClient&)> check;
  };
  // A legacy read of 4096 bytes at offset 0.
  Bytes read = message(46, {{20, 4096}});
  const std::vector<LegacyCase> cases = {
      {"host error on a read", HostFault(FaultKind::ErrorRecord).with_code(3), read,
       [](RawClient& c) {
         Bytes m = c.read(264);
         EXPECT_EQ(at32(m, 0), 20u);
         EXPECT_EQ(at32(m, 8), 3u);
         Bytes text = c.read(at32(m, 12));
         // Without its own text, the injected error carries this default, NUL-terminated.
         EXPECT_EQ(std::string(text.begin(), text.end()), std::string("injected failure") + '\0');
       }},
      {"data header one byte off", HostFault(FaultKind::LegacyMismatch), read,
       [](RawClient& c) { EXPECT_EQ(at32(c.read(264), 8), 4096u + 23); }},
      {"close answered with another type", HostFault(FaultKind::WrongOpcode, FaultSite::Close), message(24),
       [](RawClient& c) { EXPECT_EQ(at32(c.read(264), 0), 36u); }},
      {"end answered by closing", HostFault(FaultKind::CloseMidReply, FaultSite::End).after(0), message(4),
       [](RawClient& c) { EXPECT_TRUE(c.at_end()); }},
  };
  for (const LegacyCase& each : cases) {
    SCOPED_TRACE(each.name);
    NfcHostConfig config;
    config.legacy = true;
    config.faults = {each.fault};
    auto host = start(config);
    RawClient client(host->port());
    // clear keeps this legacy session in plaintext after PROXY nfc. Each case opens the disk first
    // and gets the reply typed 22.
    through_dialogue(client, *host, true);
    client.send(tag_message());
    client.send(message(33));
    client.read(264);
    Bytes open = message(21, {{4, static_cast<std::uint32_t>(path.size() + 1)}, {8, 30}});
    open.insert(open.end(), path.begin(), path.end());
    open.push_back(0);
    client.send(open);
    EXPECT_EQ(at32(client.read(264), 0), 22u);
    client.send(each.request);
    each.check(client);
  }
}

TEST(TestHostWire, DialogueAndHandshakeFaults) {
  {
    NfcHostConfig config;
    // Both faults together: the thumbprint reply names the other certificate, and the second
    // handshake presents that certificate.
    config.faults = {HostFault(FaultKind::WrongThumbprint), HostFault(FaultKind::OtherCertificate)};
    auto host = start(config);
    RawClient client(host->port());
    client.read_line();
    ASSERT_TRUE(client.start_tls());
    Bytes first = client.peer_der();
    client.line("SESSION " + config.ticket);
    client.line("BANNER ");
    client.read_line();
    client.line("THUMBPRINT_SHA2 " + std::string(tag));
    EXPECT_EQ(client.read_line(), "200 " + sha_hex(EVP_sha256(), host->other_certificate_der()) + "\r\n");
    client.line("PROXY nfcssl");
    client.read_line();
    client.drop_tls();
    ASSERT_TRUE(client.start_tls());
    EXPECT_NE(client.peer_der(), first);
    EXPECT_EQ(client.peer_der(), host->other_certificate_der());
  }
  {
    NfcHostConfig config;
    config.faults = {HostFault(FaultKind::CloseMidReply, FaultSite::Greeting)};
    auto host = start(config);
    RawClient greeting_cut(host->port());
    // The greeting is cut at half the length of the full line for the host's features.
    EXPECT_EQ(greeting_cut.read(200).size(), greeting_line(*host->config().features).size() / 2);

    NfcHostConfig second;
    // With this fault, the reply that comes back typed 51 in record_handshake arrives typed 36, so
    // both replies read 36.
    second.faults = {HostFault(FaultKind::HandshakeType, FaultSite::Handshake, 1).with_code(36)};
    auto host2 = start(second);
    RawClient client(host2->port());
    through_dialogue(client, *host2);
    client.send(tag_message());
    client.send(message(33));
    client.send(message(51, {{4, 12}, {8, 1}}));
    EXPECT_EQ(at32(client.read(264), 0), 36u);
    EXPECT_EQ(at32(client.read(264), 0), 36u);
  }
}

}  // namespace
}  // namespace quenlox::testing
