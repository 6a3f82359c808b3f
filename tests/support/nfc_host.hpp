#pragma once

// The project's own NFC host for tests: a data port on loopback that greets, runs the ticket dialogue in TLS, switches
// to a second TLS session (or clear text), answers both handshakes, the set-up records, open, reads, close and end,
// with faults that can be injected at chosen places. It builds and checks every wire byte with its own code and shares
// nothing with the client in src/nfc, so a fault in the client's codecs cannot hide behind itself.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenlox::testing {

// A disk whose bytes follow from its size and seed alone, computed on the fly (a 4 GiB disk costs 4 MiB of memory).
// It is made of 64 KiB granules; each is zero or one of 64 random pages, as a hash of the seed and the granule's index
// says (about half of them are zero), and every page holds one zero run of 4 to 32 KiB at a random place.
class TestDisk {
 public:
  static constexpr std::uint32_t granule = 65536;
  static constexpr int pages = 64;

  // A part of the disk within one granule: zero (`page` < 0) or bytes of one page from `page_offset` on.
  struct Piece {
    std::uint64_t offset;
    std::uint32_t length;
    int page;
    std::uint32_t page_offset;
  };

  TestDisk(std::uint64_t size, std::uint64_t seed);
  // A disk that holds the bytes of a file, mapped read-only, for measurements on real data (no pages: only read()
  // and file_bytes() apply); the error text when the file cannot be mapped.
  static std::expected<std::shared_ptr<const TestDisk>, std::string> of_file(const std::string& path);

  std::uint64_t size() const { return size_; }
  // The file's bytes, for a disk made by of_file.
  std::optional<std::span<const std::uint8_t>> file_bytes() const { return file_; }
  std::uint64_t seed() const { return seed_; }

  // The bytes of [offset, offset + out.size()), which must lie within the disk.
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  std::vector<std::uint8_t> bytes(std::uint64_t offset, std::size_t length) const;

  // The pieces of [offset, offset + length), in order; the range must lie within the disk.
  template <class Visit>
  void for_each_piece(std::uint64_t offset, std::uint64_t length, Visit&& visit) const {
    while (length > 0) {
      std::uint64_t index = offset / granule;
      auto within = static_cast<std::uint32_t>(offset % granule);
      auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(granule - within, length));
      visit(Piece{offset, take, page_of(index), within});
      offset += take;
      length -= take;
    }
  }

  // Page -1 (zero) or 0 to 63 of a granule.
  int page_of(std::uint64_t granule_index) const;
  std::span<const std::uint8_t> page(int index) const;
  // The zero run [first, second) of a page.
  std::pair<std::uint32_t, std::uint32_t> page_hole(int index) const;

  // SHA-256 of the whole disk, lower-case hex.
  std::string sha256_hex() const;
  // Writes the whole disk to a file (sparse where zero); the error text on failure.
  std::expected<void, std::string> write_image(const std::string& path) const;

 private:
  std::uint64_t size_;
  std::uint64_t seed_;
  std::vector<std::uint8_t> pool_;  // pages * granule bytes
  std::array<std::pair<std::uint32_t, std::uint32_t>, pages> holes_{};
  std::shared_ptr<const void> mapping_;  // unmaps the file
  std::optional<std::span<const std::uint8_t>> file_;
};

// Builds the chunk bytes of the three wire encodings (0 none, 1 zlib, 3 skipz) for any range of a TestDisk. The zlib
// stream of a range is put together from the deflated form of each whole granule, made once per page and kept, so
// that the read path does not compress a full disk again and again.
class ChunkEncoder {
 public:
  explicit ChunkEncoder(std::shared_ptr<const TestDisk> disk);

  // Appends to `out` the wire bytes of [offset, offset + size) in the encoding of `code` (0, 1 or 3).
  void append(std::uint32_t code, std::uint64_t offset, std::uint32_t size, std::vector<std::uint8_t>& out) const;
  // The chunk that the host sends for [offset, offset + size) when asked for `code`: appends its wire bytes to `out`
  // and returns the code they go under: `code`, or 0 (raw) where that encoding would not be shorter than the range.
  // A range is at most 1 MiB, so no chunk is longer than a client takes, and raw bytes never go under code 3, where
  // a first word equal to the range's size would make them a skipz stream.
  std::uint32_t append_chunk(std::uint32_t code, std::uint64_t offset, std::uint32_t size,
                             std::vector<std::uint8_t>& out) const;

  const TestDisk& disk() const { return *disk_; }

 private:
  struct Deflated {
    std::vector<std::uint8_t> raw;  // raw deflate blocks, not final, ending on a byte boundary
    std::uint32_t adler = 1;
  };
  const Deflated& whole_granule(int page) const;
  void append_none(std::uint64_t offset, std::uint32_t size, std::vector<std::uint8_t>& out) const;
  void append_zlib(std::uint64_t offset, std::uint32_t size, std::vector<std::uint8_t>& out) const;
  void append_skipz(std::uint64_t offset, std::uint32_t size, std::vector<std::uint8_t>& out) const;
  void append_file_range(std::uint32_t code, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const;

  std::shared_ptr<const TestDisk> disk_;
  std::vector<std::uint8_t> zeros_;  // one zero granule
  mutable std::array<std::once_flag, TestDisk::pages + 1> once_;
  mutable std::array<Deflated, TestDisk::pages + 1> cache_;
  // A file disk's zlib chunks by offset and size, made once: real data deflates slowly.
  mutable std::mutex file_zlib_mutex_;
  mutable std::map<std::pair<std::uint64_t, std::uint32_t>, std::vector<std::uint8_t>> file_zlib_;
};

// A certificate with its private key, both PEM.
struct HostIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

// Where a fault strikes. Each site counts its own events on a connection, from 0: the greeting (one), the dialogue
// replies (BANNER, THUMBPRINT, PROXY), the host's handshake replies, the set-up records, the open, every read request
// (in the legacy dialect the capacity probes are reads too), the close and the end of session; and the TLS handshakes
// (the first session's, then the second's), where only Silent applies: the host never answers the client's hello.
enum class FaultSite { Greeting, Dialogue, Handshake, Setup, Open, Read, Close, End, Tls };

enum class FaultKind {
  ErrorRecord,       // an error record (legacy: message 20) with `code` and `text` for the request
  BadStatus,         // record open or read reply with status `code`
  WrongThumbprint,   // the THUMBPRINT_SHA2 reply announces another certificate's digest
  OtherCertificate,  // the second TLS session presents another certificate
  CloseMidReply,     // sends `after_bytes` of the reply (half when absent), then closes the connection
  Reset,             // resets the connection instead of replying
  Silent,            // never replies; waits for the client to leave
  BadMagic,          // the reply header's magic is 0
  WrongSequence,     // the reply bears the request's sequence + 1000
  WrongOpcode,       // the reply bears opcode 4 (for an open: 7)
  ShortReply,        // an open reply of 59 payload bytes, a read reply of 43
  ReplyTooLarge,     // the reply announces 1048577 bytes (a read: its chunk's wire length; legacy: text length of a 20)
  HandshakeType,     // the handshake reply has type `code`
  LegacyMismatch,    // a legacy read reply announces 23 bytes more than it sends instead of 24
  ChunkBaseOffset,   // the read's first chunk names a base offset 512 bytes further on
  ChunkCorrupt,      // the read's first chunk is damaged: zlib checksum, skipz stream cut, raw data one byte short
  ChunkUnknownCode,  // the read's first chunk says compression 2
  TicketFlood,       // each byte of the reply goes in a TLS record of its own, after a little less than 1 MiB of
                     // TLS 1.3 session tickets
};

struct HostFault {
  FaultKind kind;
  FaultSite site;
  std::uint32_t nth;  // which event of the site (0: the first)
  std::uint64_t code = 5;
  std::string text = "injected failure";
  std::optional<std::size_t> after_bytes;

  explicit HostFault(FaultKind k, FaultSite s = FaultSite::Read, std::uint32_t n = 0) : kind(k), site(s), nth(n) {}
  // Chainable setters.
  HostFault& with_code(std::uint64_t value) { return code = value, *this; }
  HostFault& with_text(std::string value) { return text = std::move(value), *this; }
  HostFault& after(std::size_t bytes) { return after_bytes = bytes, *this; }
};

// What the host hands out when a read asks for compression code c. In every mode a chunk that its code would not
// shrink goes raw (code 0).
enum class ChunkMode {
  AsRequested,  // code c
  None,
  Zlib,
  Skipz,
  Mixed,  // 0, 1, 3 in turn across the chunks of each read
};

enum class HostTransport { Any, Nfcssl, Nfc };

struct NfcHostConfig {
  bool legacy = false;
  // The greeting's features (default: "SSL Required", "SHA256 supported" unless legacy, "NFCSSL supported"), or a
  // whole greeting line of its own (CR LF included), which wins.
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> greeting;
  std::string ticket = "52 8f 1a c4 0b 77 e2 19-a0 66 5d 3e 8c 41 f0 2a";
  HostTransport transport = HostTransport::Any;
  // Dialogue replies of their own in place of the host's (without CR LF; sent with "\r\n").
  std::optional<std::string> banner_reply;
  std::optional<std::string> thumbprint_reply;
  std::optional<std::string> proxy_reply;

  // TLS identities: generated when absent (the second is used only by the OtherCertificate fault).
  std::optional<HostIdentity> identity;
  std::optional<HostIdentity> other_identity;

  std::string disk_path = "[datastore1] vm-1/vm-1.vmdk";  // empty: any path opens
  std::uint64_t disk_size = 64ull << 20;
  std::uint64_t seed = 1;
  std::string disk_file;  // when set, the disk is this file's bytes (disk_size and seed do not apply)
  std::uint64_t handle = 0x1122334455667788ull;
  std::uint32_t sector_size = 512;
  // Legacy open reply: three geometry words (the geometry G is sector size times the three); default: 16 heads,
  // 63 sectors and as many cylinders as fit in the disk.
  std::optional<std::array<std::uint32_t, 3>> geometry;

  ChunkMode chunk_mode = ChunkMode::AsRequested;
  std::uint32_t chunks_per_read = 1;
  std::uint32_t chunk_bytes = 0;  // when not 0, chunks of exactly this many bytes (the last one shorter) instead
  // Interleaving: up to `interleave` reads are gathered (waiting up to `gather_wait` for each next one; zero: only
  // those already sent) and their chunks are sent in an order shuffled by `shuffle_seed`. 1: in request order.
  std::uint32_t interleave = 1;
  std::chrono::milliseconds gather_wait{100};
  std::uint64_t shuffle_seed = 7;

  std::vector<HostFault> faults;

  std::uint16_t port = 0;             // 0: an ephemeral port
  std::uint32_t max_connections = 0;  // 0: no limit
  std::chrono::milliseconds io_timeout{30000};
};

class NfcHost {
 public:
  // Listens on 127.0.0.1 and serves every connection on its own thread until stopped.
  static std::expected<std::unique_ptr<NfcHost>, std::string> start(NfcHostConfig config);
  ~NfcHost();
  NfcHost(const NfcHost&) = delete;
  NfcHost& operator=(const NfcHost&) = delete;

  std::uint16_t port() const { return port_; }
  const NfcHostConfig& config() const { return config_; }
  const TestDisk& disk() const { return *disk_; }
  // DER of the certificate of the first session, and of the other one.
  const std::vector<std::uint8_t>& certificate_der() const { return certificate_der_; }
  const std::vector<std::uint8_t>& other_certificate_der() const { return other_certificate_der_; }
  const std::string& certificate_pem() const { return identity_.certificate_pem; }
  // Upper-case colon-separated hex digests of the certificate.
  std::string sha1_thumbprint() const;
  std::string sha256_thumbprint() const;
  // The three geometry words of the legacy open reply, and G in bytes (saturated at 2^64 - 1).
  std::array<std::uint32_t, 3> geometry_words() const;
  std::uint64_t geometry_bytes() const;

  // What the host saw, one line per event, and every breach of the protocol by the client (none: empty). Both cover
  // all connections so far. The events: "connection", "tls first", "SESSION", "BANNER", the THUMBPRINT and PROXY
  // lines as received, "tls second", "handshake N" per client message, "record opcode=N seq=S" (set-up records,
  // close 5, end 3), "open path=P seq=S", "read offset=O length=L code=C seq=S"; legacy: "open path=P",
  // "read offset=O length=L", "close", "end"; and "client left", "tls ... failed", "fault: ...", "violation: ...".
  std::vector<std::string> events() const;
  std::vector<std::string> violations() const;
  std::size_t connections_started() const;
  std::size_t connections_finished() const;
  // Waits until at least n connections have ended; false on time-out.
  bool wait_finished(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until max_connections connections have ended (forever when there is no limit).
  void wait_done() const;

  // Stops listening, cuts every open connection and joins the threads.
  void stop();

 private:
  class Connection;
  friend class Connection;
  explicit NfcHost(NfcHostConfig config);
  std::expected<void, std::string> setup();
  void accept_loop();
  void note(std::string event);
  void violation(std::string what);
  void track(int fd, bool add);

  NfcHostConfig config_;
  HostIdentity identity_;
  HostIdentity other_identity_;
  std::vector<std::uint8_t> certificate_der_;
  std::vector<std::uint8_t> other_certificate_der_;
  std::shared_ptr<const TestDisk> disk_;
  std::unique_ptr<ChunkEncoder> encoder_;
  struct TlsContexts;
  std::unique_ptr<TlsContexts> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::vector<int> live_fds_;
  std::vector<std::string> events_;
  std::vector<std::string> violations_;
  std::size_t started_ = 0;
  std::size_t finished_ = 0;
};

// The test_host program running in the background, from its start (once its line is printed and parsed) until it
// ends or is dropped (then it is killed). Without --no-vim the vim25 endpoint listens beside the data port.
class TestHostProcess {
 public:
  // Starts the program with these arguments and waits up to 20 seconds for its line.
  static std::expected<std::unique_ptr<TestHostProcess>, std::string> start(const std::vector<std::string>& args);
  ~TestHostProcess();
  TestHostProcess(const TestHostProcess&) = delete;
  TestHostProcess& operator=(const TestHostProcess&) = delete;

  std::uint16_t nfc_port() const { return nfc_port_; }
  std::uint16_t vim_port() const { return vim_port_; }  // 0 with --no-vim
  const std::string& sha1() const { return sha1_; }     // the data port's certificate, upper-case colon hex
  const std::string& sha256() const { return sha256_; }
  const std::string& vim_sha256() const { return vim_sha256_; }
  const std::string& ticket() const { return ticket_; }

  // Waits for the program's end (with --connections it ends by itself) and returns its exit status (0: every
  // connection kept to the protocol), or -1 after the time-out, when it is killed.
  int wait(std::chrono::milliseconds timeout);
  // Ends it now (SIGTERM) and reaps it.
  void kill();

 private:
  TestHostProcess() = default;
  int pid_ = -1;
  std::uint16_t nfc_port_ = 0;
  std::uint16_t vim_port_ = 0;
  std::string sha1_;
  std::string sha256_;
  std::string vim_sha256_;
  std::string ticket_;
};

// The path of the built test_host program.
std::string test_host_binary();

// The default greeting line for a set of features.
std::string greeting_line(const std::vector<std::string>& features);
// Upper-case colon-separated hex of bytes.
std::string colon_hex(std::span<const std::uint8_t> bytes);

}  // namespace quenlox::testing
