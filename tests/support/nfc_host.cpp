// The test host's connections: greeting, first TLS session and ticket dialogue, the switch, the handshake, records
// (or legacy messages), with the injected faults. Every wire byte is built and checked here with plain code.

#include "support/nfc_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/certs.hpp"
#include "transport/socket.hpp"

namespace quenlox::testing {

namespace {

// Every record header begins with this word, written and read little-endian like every number of
// this host.
constexpr std::uint32_t record_magic = 0xa100da7a;
// Size of every handshake and legacy message.
constexpr std::size_t message_size = 264;
// Upper bound on a read's length; a ReplyTooLarge fault announces one byte more.
constexpr std::uint32_t most_read = 1048576;
// Error code of the record or message that refuses a read past the disk's end.
constexpr std::uint32_t past_end_code = 17;
// Alphabet a THUMBPRINT session tag must be drawn from.
constexpr std::string_view tag_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Bytes the client must not interpret; a non-zero filler catches a reader that looks at them.
constexpr std::uint8_t filler = 0xa5;

// Little-endian: the lowest byte goes first.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Advances `state` by a fixed odd step and scrambles it with shifts and multiplies, so the same
// seed always yields the same sequence of 64-bit values; emit's shuffle draws from it.
std::uint64_t mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Converts the certificate to DER once at setup, so thumbprints are digests of the exact DER
// bytes; throws when the PEM does not parse, which start reports as an error.
std::vector<std::uint8_t> pem_to_der(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) throw std::runtime_error("the host certificate is not PEM");
  int length = i2d_X509(cert.get(), nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  std::uint8_t* at = der.data();
  i2d_X509(cert.get(), &at);
  return der;
}

// Output size comes from the digest itself: 20 bytes for SHA-1, 32 for SHA-256.
std::vector<std::uint8_t> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  return out;
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// One server context per identity; throws when the certificate or key does not load, and start
// turns the exception into its error.
SslCtxPtr server_context(const HostIdentity& identity) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) throw std::runtime_error("SSL_CTX_new");
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    throw std::runtime_error("the host identity does not load");
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A client ends a session by dropping it, without a closing alert.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

HostIdentity generated_identity(const std::string& name) {
  TestCert made = make_self_signed(CertSpec().common(name).dns("localhost").ip("127.0.0.1"));
  return HostIdentity{made.cert_pem(), made.key_pem()};
}

}  // namespace

// Uppercase hex pairs joined by colons, e.g. {0x0a, 0xff} gives "0A:FF"; empty input gives "".
std::string colon_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

// Features are joined by ", " after the fixed banner text, e.g. {"A", "B"} ends the line with "A,
// B\r\n".
std::string greeting_line(const std::vector<std::string>& features) {
  std::string line = "220 VMware Authentication Daemon Version 1.10: ";
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i > 0) line += ", ";
    line += features[i];
  }
  return line + "\r\n";
}

// The first context serves the host identity; other serves the second identity, used by the
// OtherCertificate fault.
struct NfcHost::TlsContexts {
  SslCtxPtr first{nullptr, SSL_CTX_free};
  SslCtxPtr other{nullptr, SSL_CTX_free};
};

// One client connection, served on its own thread from the greeting to the end.
class NfcHost::Connection {
 public:
  Connection(NfcHost& host, int fd) : host_(host), socket_(fd) {}
  // Removing the descriptor from the live list before the socket member closes it keeps stop from
  // shutting down a number the system may have reused; the TLS session is freed before the socket.
  ~Connection() {
    host_.track(socket_.fd(), false);
    ssl_.reset();
  }

  void run();

 private:
  // Eof is an end before any byte, Partial an end after some bytes of the item, Failed any other
  // error.
  enum class Got { Ok, Eof, Partial, Failed };

  struct Request {
    std::uint32_t opcode = 0;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> trailer;
  };

  struct ReadJob {
    std::uint32_t sequence = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t code = 0;
    // Position of this read among all reads of the connection; the Mixed chunk mode uses it to
    // cycle the code.
    std::uint64_t number = 0;
    const HostFault* fault = nullptr;
    bool refused = false;  // past the disk's end
    // started: its first chunk has been sent, the only one that takes the fault; done: nothing
    // more of it is sent.
    bool started = false;
    bool done = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;  // offset within the read, size
  };

  const NfcHostConfig& config() const { return host_.config_; }
  void note(std::string event) { host_.note(std::move(event)); }
  void breach(std::string what) { host_.violation(std::move(what)); }
  const HostFault* fault(FaultSite site);
  bool has_fault(FaultKind kind) const;

  Got read_exact(std::uint8_t* into, std::size_t n);
  bool write_all(std::span<const std::uint8_t> bytes);
  bool write_after_tickets(std::span<const std::uint8_t> bytes);
  bool readable_within(std::chrono::milliseconds wait);
  void finish(bool send_fin);
  bool deliver(std::span<const std::uint8_t> reply, const HostFault* bent);
  bool accept_tls(SSL_CTX* ctx, const char* label);

  Got read_line(std::string& line);
  bool expect_line(std::string_view command, std::string& line);
  bool dialogue();
  bool read_message(std::array<std::uint8_t, message_size>& message, std::uint32_t type, const char* what);
  bool handshake();

  Got read_request(Request& request);
  bool check_payload(const Request& request);
  void record_reply(std::uint32_t opcode, std::uint32_t sequence, std::span<const std::uint8_t> payload,
                    const HostFault* bent, std::vector<std::uint8_t>& out);
  void error_record(std::uint32_t sequence, std::uint64_t code, std::string_view text, std::vector<std::uint8_t>& out);
  bool transact(const Request& request);
  bool setup_records();
  void serve_records();
  void accept_read(const Request& request, std::vector<ReadJob>& batch);
  bool emit(std::vector<ReadJob>& batch);
  bool send_chunk(ReadJob& job, std::uint32_t chunk_offset, std::uint32_t chunk_size, std::uint32_t code,
                  const HostFault* bent);

  void legacy_message(std::array<std::uint8_t, message_size>& message, std::uint32_t type);
  bool legacy_reply(std::span<const std::uint8_t> reply, const HostFault* bent, std::uint32_t type);
  void legacy_error(std::uint64_t code, std::string_view text, std::vector<std::uint8_t>& out,
                    std::optional<std::uint32_t> announced = {});
  void serve_legacy();
  bool legacy_read(const std::array<std::uint8_t, message_size>& message);

  NfcHost& host_;
  Socket socket_;
  SslPtr ssl_{nullptr, SSL_free};
  // Calls so far at each fault site, indexed by FaultSite; a fault fires when its nth equals the
  // count before the call.
  std::array<std::uint32_t, 9> site_counts_{};
  std::string tag_;
  // Sequence the next request must carry: one more than the last seen.
  std::uint32_t next_sequence_ = 0;
  // Set by a successful open, cleared by a close; a read while it is false is a breach.
  bool opened_ = false;
  std::uint64_t reads_ = 0;
  std::uint64_t batches_ = 0;
  // Reused buffer for each reply a connection assembles before delivering it.
  std::vector<std::uint8_t> out_;
};

// Every call consumes one index of its site, whether or not a fault matches, so nth counts calls:
// e.g. the third dialogue reply is index 2. WrongThumbprint and OtherCertificate act on the whole
// connection through has_fault and never fire here.
const HostFault* NfcHost::Connection::fault(FaultSite site) {
  std::uint32_t index = site_counts_[static_cast<std::size_t>(site)]++;
  for (const HostFault& f : config().faults) {
    if (f.site == site && f.nth == index && f.kind != FaultKind::WrongThumbprint &&
        f.kind != FaultKind::OtherCertificate) {
      return &f;
    }
  }
  return nullptr;
}

bool NfcHost::Connection::has_fault(FaultKind kind) const {
  return std::any_of(config().faults.begin(), config().faults.end(),
                     [&](const HostFault& f) { return f.kind == kind; });
}

// Loops until n bytes arrive, through TLS when a session is live and on the bare socket otherwise;
// a plain recv retries on EINTR, and a clean end is Eof before the first byte and Partial after
// it.
NfcHost::Connection::Got NfcHost::Connection::read_exact(std::uint8_t* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (ssl_) {
      std::size_t now = 0;
      if (SSL_read_ex(ssl_.get(), into + got, n - got, &now) == 1) {
        got += now;
        continue;
      }
      int error = SSL_get_error(ssl_.get(), 0);
      ERR_clear_error();
      // ZERO_RETURN is an orderly close; with SSL_OP_IGNORE_UNEXPECTED_EOF set on the context, an
      // end without a closing alert reads as this too.
      if (error == SSL_ERROR_ZERO_RETURN) return got == 0 ? Got::Eof : Got::Partial;
      return Got::Failed;
    }
    ssize_t now = ::recv(socket_.fd(), into + got, n - got, 0);
    if (now > 0) {
      got += static_cast<std::size_t>(now);
    } else if (now == 0) {
      return got == 0 ? Got::Eof : Got::Partial;
    } else if (errno != EINTR) {
      return Got::Failed;
    }
  }
  return Got::Ok;
}

// Retries SSL_write_ex until the whole span is taken; without TLS the descriptor's stream writes
// it all or fails.
bool NfcHost::Connection::write_all(std::span<const std::uint8_t> bytes) {
  if (ssl_) {
    while (!bytes.empty()) {
      std::size_t now = 0;
      if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &now) != 1) {
        ERR_clear_error();
        return false;
      }
      bytes = bytes.subspan(now);
    }
    return true;
  }
  FdStream stream(socket_.fd());
  return stream.write_all(bytes).has_value();
}

// Sends each byte in a record of its own after session tickets of a little less than 1 MiB (the most one TLS call of
// the client takes); false once the client has gone.
bool NfcHost::Connection::write_after_tickets(std::span<const std::uint8_t> bytes) {
  if (!ssl_) {
    breach("session tickets on a connection without TLS");
    return false;
  }
  BIO* wire = SSL_get_wbio(ssl_.get());
  for (std::uint8_t byte : bytes) {
    const std::uint64_t start = BIO_number_written(wire);
    // Keeps making tickets until 1 MiB less 16 KiB has gone to the wire since this byte began; a
    // ticket call that fails or writes nothing ends the connection.
    for (std::uint64_t before = start; before - start < 1048576 - 16384;) {
      // Each ticket is written by the handshake call after it.
      if (SSL_new_session_ticket(ssl_.get()) != 1 || SSL_do_handshake(ssl_.get()) != 1 ||
          BIO_number_written(wire) == before) {
        ERR_clear_error();
        return false;
      }
      before = BIO_number_written(wire);
    }
    // Each byte goes through its own SSL write, so it lands in a TLS record of its own after the
    // tickets.
    if (!write_all({&byte, 1})) return false;
  }
  return true;
}

bool NfcHost::Connection::readable_within(std::chrono::milliseconds wait) {
  // Bytes already decrypted inside OpenSSL would not show in poll, so they count as readable
  // first.
  if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
  pollfd p{socket_.fd(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  return ready > 0;
}

// Ends the connection without a reset: optionally sends FIN, then waits for the client to leave.
void NfcHost::Connection::finish(bool send_fin) {
  // SHUT_WR sends FIN while the socket still reads, so the drain below sees the client close.
  if (send_fin) ::shutdown(socket_.fd(), SHUT_WR);
  std::array<std::uint8_t, 4096> sink{};
  // Drains raw bytes until the client closes or recv fails; the receive timeout set at accept
  // bounds each wait.
  for (;;) {
    ssize_t got = ::recv(socket_.fd(), sink.data(), sink.size(), 0);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
}

// Sends a reply as a fault bends it; false when the connection ends here.
bool NfcHost::Connection::deliver(std::span<const std::uint8_t> reply, const HostFault* bent) {
  if (bent != nullptr) {
    switch (bent->kind) {
      case FaultKind::CloseMidReply: {
        // Without after_bytes half the reply goes out, e.g. 30 of a 60-byte record; a larger
        // after_bytes is capped at the reply's size.
        std::size_t part = std::min(bent->after_bytes.value_or(reply.size() / 2), reply.size());
        note(fmt::format("fault: closed after {} of {} bytes", part, reply.size()));
        if (part > 0) write_all(reply.first(part));
        finish(true);
        return false;
      }
      case FaultKind::Reset: {
        note("fault: reset");
        // Linger on with a zero time makes the close send a reset instead of FIN.
        linger hard{1, 0};
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // The TLS session goes before the socket, and the descriptor leaves the live list before
        // it is closed, so stop never shuts down a reused number.
        ssl_.reset();
        host_.track(socket_.fd(), false);
        socket_.close();
        return false;
      }
      case FaultKind::Silent:
        note("fault: silent");
        // No FIN: the host just waits for the client to give up.
        finish(false);
        return false;
      case FaultKind::TicketFlood:
        note("fault: session tickets before every byte");
        if (write_after_tickets(reply)) return true;
        note("write failed");
        return false;
      default: break;
    }
  }
  if (!write_all(reply)) {
    note("write failed");
    return false;
  }
  return true;
}

bool NfcHost::Connection::accept_tls(SSL_CTX* ctx, const char* label) {
  // A Silent fault at the Tls site ends the connection before any handshake byte; the Tls counter
  // counts sessions, so nth 0 is the first and 1 the second.
  if (const HostFault* bent = fault(FaultSite::Tls); bent != nullptr && bent->kind == FaultKind::Silent) {
    note(fmt::format("fault: tls {} silent", label));
    finish(false);
    return false;
  }
  ssl_.reset(SSL_new(ctx));
  // A failure to make or bind the SSL object throws, and the worker records it as a host failure.
  if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.fd()) != 1) throw std::runtime_error("SSL_new");
  if (SSL_accept(ssl_.get()) != 1) {
    ERR_clear_error();
    ssl_.reset();
    note(fmt::format("tls {} failed", label));
    return false;
  }
  note(fmt::format("tls {}", label));
  return true;
}

void NfcHost::Connection::run() {
  note("connection");
  // setup fills features when absent, so the dereference holds whenever no greeting text is given.
  std::string greeting = config().greeting ? *config().greeting : greeting_line(*config().features);
  if (!deliver({reinterpret_cast<const std::uint8_t*>(greeting.data()), greeting.size()}, fault(FaultSite::Greeting))) {
    return;
  }
  // The first TLS session always runs, whatever transport the client later asks for.
  if (!accept_tls(host_.tls_->first.get(), "first")) return;
  if (!dialogue()) return;
  if (!handshake()) return;
  // After the handshake the dialect splits: legacy messages, or records once the three set-up
  // requests are answered.
  if (config().legacy) {
    serve_legacy();
  } else if (setup_records()) {
    serve_records();
  }
}

NfcHost::Connection::Got NfcHost::Connection::read_line(std::string& line) {
  line.clear();
  // A line longer than 1024 bytes stops here without its CR LF and is refused below.
  while (line.size() < 1024) {
    std::uint8_t byte = 0;
    Got got = read_exact(&byte, 1);
    // An end after some bytes of the line counts as Partial even when the read itself saw Eof.
    if (got != Got::Ok) return got == Got::Eof && !line.empty() ? Got::Partial : got;
    line.push_back(static_cast<char>(byte));
    if (byte == '\n') break;
  }
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") {
    breach(fmt::format("dialogue line {:?} does not end in CR LF", line));
    return Got::Failed;
  }
  // The returned line has no CR LF.
  line.resize(line.size() - 2);
  return Got::Ok;
}

// Reads the next dialogue line, which must begin with `command`; false ends the connection.
bool NfcHost::Connection::expect_line(std::string_view command, std::string& line) {
  Got got = read_line(line);
  if (got == Got::Eof) {
    note(fmt::format("client left before {}", command));
    return false;
  }
  if (got != Got::Ok) {
    // Eof is an ordinary leaving; only an end inside the line, or a line of the wrong kind, is a
    // breach.
    if (got == Got::Partial) breach(fmt::format("connection closed inside the {} line", command));
    return false;
  }
  if (!line.starts_with(command)) {
    breach(fmt::format("expected {:?}, got {:?}", command, line));
    return false;
  }
  return true;
}

bool NfcHost::Connection::dialogue() {
  auto reply = [&](const std::string& text) {
    std::string wire = text + "\r\n";
    // Each reply draws the next Dialogue fault index: 0 for the banner reply, 1 for the
    // thumbprint, 2 for the proxy reply.
    return deliver({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()}, fault(FaultSite::Dialogue));
  };
  std::string line;
  if (!expect_line("SESSION ", line)) return false;
  // substr(8) is everything after "SESSION "; a wrong ticket ends the connection with FIN.
  if (line.substr(8) != config().ticket) {
    breach(fmt::format("SESSION carried ticket {:?}", line.substr(8)));
    finish(true);
    return false;
  }
  note("SESSION");

  if (!expect_line("BANNER", line)) return false;
  // The line must be exactly "BANNER " with its trailing space; anything else is a breach, but the
  // dialogue goes on.
  if (line != "BANNER ") breach(fmt::format("BANNER line {:?}", line));
  note("BANNER");
  if (!reply(config().banner_reply.value_or("220 VMware Authentication Daemon Version 1.10: SSL Required")))
    return false;

  std::string_view command = config().legacy ? "THUMBPRINT " : "THUMBPRINT_SHA2 ";
  if (!expect_line(command, line)) return false;
  tag_ = line.substr(command.size());
  // A tag that is not 16 characters of tag_alphabet is a breach, yet the connection goes on and
  // message 43 is checked against it.
  if (tag_.size() != 16 || tag_.find_first_not_of(tag_alphabet) != std::string::npos) {
    breach(fmt::format("session tag {:?}", tag_));
  }
  note(line);
  std::string thumbprint;
  if (config().thumbprint_reply) {
    thumbprint = *config().thumbprint_reply;
  } else if (config().legacy) {
    // The legacy dialect answers with the SHA-1 of the host certificate's DER; the other with
    // SHA-256, taken of the other certificate under WrongThumbprint, so a pinning client sees a
    // mismatch.
    thumbprint = "200 " + colon_hex(digest(EVP_sha1(), host_.certificate_der_));
  } else {
    bool wrong = has_fault(FaultKind::WrongThumbprint);
    thumbprint =
        "200 " + colon_hex(digest(EVP_sha256(), wrong ? host_.other_certificate_der_ : host_.certificate_der_));
  }
  if (!reply(thumbprint)) return false;

  if (!expect_line("PROXY ", line)) return false;
  bool clear = line == "PROXY nfc";
  if (!clear && line != "PROXY nfcssl") {
    breach(fmt::format("PROXY line {:?}", line));
    return false;
  }
  note(line);
  // A transport that differs from the configured one is recorded as a breach and still served.
  if ((config().transport == HostTransport::Nfc && !clear) || (config().transport == HostTransport::Nfcssl && clear)) {
    breach(fmt::format("the client asked for {:?}", line));
  }
  if (!reply(config().proxy_reply.value_or(clear ? "200 Connect ha-nfc" : "200 Connect ha-nfcssl"))) return false;

  // The first session is dropped without a closing alert; the socket stays.
  ssl_.reset();
  // "PROXY nfc" goes on in clear text on the same socket; "nfcssl" starts a second TLS session,
  // with the other certificate under OtherCertificate.
  if (clear) return true;
  SSL_CTX* second = has_fault(FaultKind::OtherCertificate) ? host_.tls_->other.get() : host_.tls_->first.get();
  return accept_tls(second, "second");
}

bool NfcHost::Connection::read_message(std::array<std::uint8_t, message_size>& message, std::uint32_t type,
                                       const char* what) {
  Got got = read_exact(message.data(), message.size());
  if (got == Got::Eof) {
    note(fmt::format("client left before {}", what));
    return false;
  }
  if (got != Got::Ok) {
    if (got == Got::Partial) breach(fmt::format("connection closed inside {}", what));
    return false;
  }
  // The first little-endian word of every message is its type; each one read is noted before it is
  // checked.
  std::uint32_t found = get_u32(message.data());
  note(fmt::format("handshake {}", found));
  if (found != type) {
    breach(fmt::format("expected handshake message {}, got {}", type, found));
    return false;
  }
  return true;
}

bool NfcHost::Connection::handshake() {
  std::array<std::uint8_t, message_size> m{};
  // A malformed message is a breach, but the handshake goes on.
  auto check = [&](bool good, std::uint32_t type) {
    if (!good) breach(fmt::format("handshake message {} holds other bytes than it should", type));
  };
  auto send = [&](std::uint32_t type) {
    const HostFault* bent = fault(FaultSite::Handshake);
    std::array<std::uint8_t, message_size> reply{};
    // Reply messages carry only their type; the rest is filler, which a client must not interpret.
    std::fill(reply.begin(), reply.end(), filler);
    // HandshakeType puts the fault's code in place of the type; the other fault kinds bend the
    // delivery instead.
    put_u32(reply.data(),
            bent != nullptr && bent->kind == FaultKind::HandshakeType ? static_cast<std::uint32_t>(bent->code) : type);
    return deliver(reply, bent);
  };
  if (!read_message(m, 43, "message 43")) return false;
  // Message 43 carries the 16-byte session tag at bytes 4 to 19 and zeros after it.
  check(std::equal(tag_.begin(), tag_.end(), m.begin() + 4) && all_zero(std::span(m).subspan(20)), 43);
  if (!read_message(m, 33, "message 33")) return false;
  check(all_zero(std::span(m).subspan(4)), 33);
  // The legacy handshake ends after 43 and 33 with a reply of 36; the record one goes on with 51,
  // 54, 55 and 52. Handshake fault indices: legacy 0 is reply 36; record 0, 1 and 2 are replies
  // 36, 51 and 52.
  if (config().legacy) return send(36);

  if (!read_message(m, 51, "message 51")) return false;
  check(get_u32(m.data() + 4) == 12 && get_u32(m.data() + 8) == 1 && all_zero(std::span(m).subspan(12)), 51);
  if (!send(36) || !send(51)) return false;
  if (!read_message(m, 54, "message 54")) return false;
  check(get_u32(m.data() + 4) == 7 && get_u32(m.data() + 8) == 7 && all_zero(std::span(m).subspan(12)), 54);
  std::array<std::uint8_t, 14> names{};
  // Message 54 is followed by 14 bytes outside the 264, which must read "quenloxnbdmode".
  if (read_exact(names.data(), names.size()) != Got::Ok) {
    breach("the connection ended inside the client's name and mode");
    return false;
  }
  if (std::string(names.begin(), names.end()) != "quenloxnbdmode") {
    breach(fmt::format("message 54 named {:?}", std::string(names.begin(), names.end())));
  }
  if (!read_message(m, 55, "message 55")) return false;
  check(get_u32(m.data() + 4) == 3 && all_zero(std::span(m).subspan(8)), 55);
  if (!read_message(m, 52, "message 52")) return false;
  check(all_zero(std::span(m).subspan(4)), 52);
  return send(52);
}

// ---- record dialect ----

NfcHost::Connection::Got NfcHost::Connection::read_request(Request& request) {
  // Record header: magic, opcode, payload length and sequence, four little-endian words.
  std::array<std::uint8_t, 16> header{};
  Got got = read_exact(header.data(), header.size());
  if (got == Got::Eof) {
    note("client left");
    return got;
  }
  if (got != Got::Ok) {
    if (got == Got::Partial) breach("the connection ended inside a record header");
    return got;
  }
  if (get_u32(header.data()) != record_magic) {
    breach(fmt::format("record magic {:#010x}", get_u32(header.data())));
    return Got::Failed;
  }
  request.opcode = get_u32(header.data() + 4);
  std::uint32_t length = get_u32(header.data() + 8);
  request.sequence = get_u32(header.data() + 12);
  // A wrong sequence is a breach, yet the expected one resyncs to what came, so one slip gives one
  // breach and not one per later request.
  if (request.sequence != next_sequence_) {
    breach(
        fmt::format("opcode {} came with sequence {} instead of {}", request.opcode, request.sequence, next_sequence_));
  }
  next_sequence_ = request.sequence + 1;
  // Payloads over 4096 bytes end the connection before any buffer of that size is made.
  if (length > 4096) {
    breach(fmt::format("opcode {} announces a payload of {} bytes", request.opcode, length));
    return Got::Failed;
  }
  request.payload.assign(length, 0);
  request.trailer.clear();
  if (length > 0 && read_exact(request.payload.data(), length) != Got::Ok) {
    breach("the connection ended inside a record payload");
    return Got::Failed;
  }
  // An open's first payload word announces the datastore path, which follows the payload outside
  // its length; capped at 65536 bytes.
  if (request.opcode == 4 && length >= 4) {
    std::uint32_t path_length = get_u32(request.payload.data());
    if (path_length > 65536) {
      breach(fmt::format("open announces a path of {} bytes", path_length));
      return Got::Failed;
    }
    request.trailer.assign(path_length, 0);
    if (path_length > 0 && read_exact(request.trailer.data(), path_length) != Got::Ok) {
      breach("the connection ended inside the datastore path");
      return Got::Failed;
    }
  }
  return Got::Ok;
}

// The fixed payload of each request, as the client must send it.
bool NfcHost::Connection::check_payload(const Request& r) {
  std::span<const std::uint8_t> p = r.payload;
  bool good = false;
  // Every payload has a fixed shape: 16 zero bytes for 2 and 3, 12 for 9, the word 1 for 22; an
  // open gives its path length, then the words 2 and 30 at 16 and 20 with zeros elsewhere; a close
  // gives the handle and a zero 64-bit word.
  switch (r.opcode) {
    case 2:
    case 3: good = p.size() == 16 && all_zero(p); break;
    case 9: good = p.size() == 12 && all_zero(p); break;
    case 22: good = p.size() == 4 && get_u32(p.data()) == 1; break;
    case 4:
      good = p.size() == 60 && get_u32(p.data()) == r.trailer.size() && all_zero(p.subspan(4, 12)) &&
             get_u32(p.data() + 16) == 2 && get_u32(p.data() + 20) == 30 && all_zero(p.subspan(24));
      break;
    case 5: good = p.size() == 16 && get_u64(p.data()) == config().handle && get_u64(p.data() + 8) == 0; break;
    case 7: {
      if (p.size() != 44) break;
      std::uint64_t length = get_u64(p.data() + 24);
      std::uint32_t code = get_u32(p.data() + 12);
      // A read names the handle, the word 1, a code of 0, 1 or 3, and its length three times: as a
      // 64-bit value at 24 and as words at 32 and 36; the word at 40 is 0.
      good = get_u64(p.data()) == config().handle && get_u32(p.data() + 8) == 1 &&
             (code == 0 || code == 1 || code == 3) && length == get_u32(p.data() + 32) &&
             length == get_u32(p.data() + 36) && get_u32(p.data() + 40) == 0;
      break;
    }
    // An unknown opcode gives this breach only, without the malformed-payload one.
    default: breach(fmt::format("unknown opcode {}", r.opcode)); return false;
  }
  if (!good) breach(fmt::format("opcode {} sequence {} carries a malformed payload", r.opcode, r.sequence));
  return good;
}

// Appends one reply record for (opcode, sequence) as a fault bends it (or not).
void NfcHost::Connection::record_reply(std::uint32_t opcode, std::uint32_t sequence,
                                       std::span<const std::uint8_t> payload, const HostFault* bent,
                                       std::vector<std::uint8_t>& out) {
  // Silent stands for no fault here, since none of the kinds this function checks is Silent.
  FaultKind kind = bent != nullptr ? bent->kind : FaultKind::Silent;
  std::size_t at = out.size();
  out.resize(at + 16);
  std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  bool too_large = kind == FaultKind::ReplyTooLarge;
  // ReplyTooLarge announces most_read + 1 bytes and sends no payload at all.
  if (too_large) length = most_read + 1;
  put_u32(out.data() + at, kind == FaultKind::BadMagic ? 0 : record_magic);
  // WrongOpcode answers an open as 7 and anything else as 4.
  put_u32(out.data() + at + 4, kind == FaultKind::WrongOpcode ? (opcode == 4 ? 7 : 4) : opcode);
  put_u32(out.data() + at + 8, length);
  // WrongSequence adds 1000 to the sequence; BadMagic above writes 0 in place of the magic.
  put_u32(out.data() + at + 12, kind == FaultKind::WrongSequence ? sequence + 1000 : sequence);
  if (!too_large) out.insert(out.end(), payload.begin(), payload.end());
}

void NfcHost::Connection::error_record(std::uint32_t sequence, std::uint64_t code, std::string_view text,
                                       std::vector<std::uint8_t>& out) {
  // An opcode-1 record whose 16-byte body holds the 64-bit code, a fixed word and the text length;
  // the text follows the record, outside the length in its header.
  std::array<std::uint8_t, 16> body{};
  put_u64(body.data(), code);
  put_u32(body.data() + 8, 0xdeadbeef);
  put_u32(body.data() + 12, static_cast<std::uint32_t>(text.size()));
  record_reply(1, sequence, body, nullptr, out);
  out.insert(out.end(), text.begin(), text.end());
}

// Answers a request of opcode 2, 9, 22, 4, 5 or 3; false ends the connection.
bool NfcHost::Connection::transact(const Request& r) {
  // Opcodes 2, 9 and 22 share the Setup site; open, close and end each have their own.
  FaultSite site = FaultSite::Setup;
  if (r.opcode == 4) site = FaultSite::Open;
  if (r.opcode == 5) site = FaultSite::Close;
  if (r.opcode == 3) site = FaultSite::End;
  const HostFault* bent = fault(site);
  // Silent stands for no fault: no branch below tests for it.
  FaultKind kind = bent != nullptr ? bent->kind : FaultKind::Silent;

  // Replies other than an open's carry 16 filler bytes.
  std::vector<std::uint8_t> payload(16, filler);
  if (r.opcode == 4) {
    std::string path(r.trailer.begin(), r.trailer.end());
    note(fmt::format("open path={} seq={}", path, r.sequence));
    // The open reply is 60 bytes (59 under ShortReply): status at 0, handle at 8, disk size at 28,
    // sector size at 36.
    payload.assign(kind == FaultKind::ShortReply ? 59 : 60, filler);
    std::uint64_t status = kind == FaultKind::BadStatus ? bent->code : 0;
    // An empty disk_path accepts any path; a different one gets status 2 and an error record ahead
    // of the reply.
    bool found = config().disk_path.empty() || path == config().disk_path;
    if (!found) status = 2;
    put_u64(payload.data(), status);
    put_u64(payload.data() + 8, config().handle);
    put_u64(payload.data() + 28, host_.disk_->size());
    if (payload.size() >= 40) put_u32(payload.data() + 36, config().sector_size);
    out_.clear();
    if (!found) error_record(r.sequence, 2, "File not found", out_);
    // Only a found path with status 0 counts as open; a BadStatus fault leaves the file closed.
    if (found && status == 0) opened_ = true;
  } else {
    note(fmt::format("record opcode={} seq={}", r.opcode, r.sequence));
    out_.clear();
    if (r.opcode == 5) opened_ = false;
  }
  // An ErrorRecord fault puts an error record ahead of the normal reply, in the same write.
  if (kind == FaultKind::ErrorRecord) error_record(r.sequence, bent->code, bent->text, out_);
  record_reply(r.opcode, r.sequence, payload, bent, out_);
  if (!deliver(out_, bent)) return false;
  // The end request is the last: after its reply the host sends FIN and waits for the client to
  // go.
  if (r.opcode == 3) {
    finish(true);
    return false;
  }
  return true;
}

bool NfcHost::Connection::setup_records() {
  // The three set-up requests must come first and in this order; a malformed payload is noted but
  // still answered.
  for (std::uint32_t opcode : {2u, 9u, 22u}) {
    Request r;
    Got got = read_request(r);
    if (got != Got::Ok) return false;
    if (r.opcode != opcode) {
      breach(fmt::format("set-up record {} came as opcode {}", opcode, r.opcode));
      return false;
    }
    check_payload(r);
    if (!transact(r)) return false;
  }
  return true;
}

void NfcHost::Connection::serve_records() {
  // A non-read request that arrives while reads are being gathered is kept here and served on the
  // next turn.
  std::optional<Request> held;
  for (;;) {
    Request r;
    if (held) {
      r = std::move(*held);
      held.reset();
    } else if (read_request(r) != Got::Ok) {
      return;
    }
    if (!check_payload(r)) return;
    // Non-read requests are answered one at a time; a set-up opcode after set-up is a breach but
    // still answered.
    if (r.opcode != 7) {
      if (r.opcode == 2 || r.opcode == 9 || r.opcode == 22) breach(fmt::format("set-up opcode {} again", r.opcode));
      if (!transact(r)) return;
      continue;
    }
    std::vector<ReadJob> batch;
    accept_read(r, batch);
    bool left = false;
    // Gathers up to `interleave` reads while more arrive within gather_wait; with interleave 0 or
    // 1 each read is served alone.
    while (batch.size() < config().interleave && readable_within(config().gather_wait)) {
      Request next;
      // A client that left mid-gather still gets the reads it sent, then the connection ends.
      if (read_request(next) != Got::Ok) {
        left = true;
        break;
      }
      if (!check_payload(next)) return;
      if (next.opcode != 7) {
        breach(fmt::format("opcode {} sent while reads are in flight", next.opcode));
        held = std::move(next);
        break;
      }
      accept_read(next, batch);
    }
    if (!emit(batch) || left) return;
  }
}

void NfcHost::Connection::accept_read(const Request& r, std::vector<ReadJob>& batch) {
  ReadJob job;
  job.sequence = r.sequence;
  // Offset at payload byte 16, length at 32 and asked code at 12, as check_payload lays them out.
  job.offset = get_u64(r.payload.data() + 16);
  job.length = get_u32(r.payload.data() + 32);
  job.number = reads_++;
  std::uint32_t asked = get_u32(r.payload.data() + 12);
  note(fmt::format("read offset={} length={} code={} seq={}", job.offset, job.length, asked, job.sequence));
  if (!opened_) breach("a read before the open");
  if (job.length == 0 || job.length > most_read) breach(fmt::format("a read of {} bytes", job.length));
  job.fault = fault(FaultSite::Read);
  // size - offset is computed only once offset <= size is known, so it cannot wrap; e.g. size
  // 1000, offset 900, length 200 is refused.
  job.refused = job.length == 0 || job.offset > host_.disk_->size() || job.length > most_read ||
                host_.disk_->size() - job.offset < job.length;
  static constexpr std::array<std::uint32_t, 3> mixed{0, 1, 3};
  std::uint32_t n = std::max<std::uint32_t>(1, config().chunks_per_read);
  std::uint32_t previous = 0;
  const std::uint32_t step = config().chunk_bytes;
  // With chunk_bytes set, chunks have that fixed size: length 10000 and 4096 give (0, 4096),
  // (4096, 4096), (8192, 1808).
  for (std::uint32_t at = 0; step > 0 && at < job.length && !job.refused; at += step) {
    job.chunks.emplace_back(at, std::min(step, job.length - at));
  }
  // Otherwise chunks_per_read pieces cut at 512-byte multiples, the last ending at the length:
  // length 3000, n 2 gives (0, 1024), (1024, 1976); a cut that does not advance is skipped, so
  // length 600, n 3 gives one chunk.
  for (std::uint32_t k = 1; k <= n && step == 0 && !job.refused; ++k) {
    std::uint64_t end = k == n ? job.length : (static_cast<std::uint64_t>(job.length) * k / n) / 512 * 512;
    if (end <= previous) continue;
    job.chunks.emplace_back(previous, static_cast<std::uint32_t>(end - previous));
    previous = static_cast<std::uint32_t>(end);
  }
  switch (config().chunk_mode) {
    // AsRequested echoes the client's code; Mixed cycles 0, 1, 3 by read number, and emit shifts
    // it further per chunk.
    case ChunkMode::AsRequested: job.code = asked; break;
    case ChunkMode::None: job.code = 0; break;
    case ChunkMode::Zlib: job.code = 1; break;
    case ChunkMode::Skipz: job.code = 3; break;
    case ChunkMode::Mixed: job.code = mixed[job.number % 3]; break;
  }
  batch.push_back(std::move(job));
}

// Sends every chunk of a batch of reads, shuffled when interleaving; false ends the connection.
bool NfcHost::Connection::emit(std::vector<ReadJob>& batch) {
  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (std::size_t r = 0; r < batch.size(); ++r) {
    // A refused read has no chunks but still gets one slot, for its error record.
    std::size_t chunks = std::max<std::size_t>(1, batch[r].chunks.size());
    for (std::size_t c = 0; c < chunks; ++c) order.emplace_back(r, c);
  }
  if (config().interleave > 1) {
    // The seed mixes the configured seed with the batch count, so a run is repeatable and each
    // batch still shuffles differently; below, a Fisher–Yates pass over the slots.
    std::uint64_t state = config().shuffle_seed ^ (0x9e3779b97f4a7c15ull * ++batches_);
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[mix(state) % i]);
  }
  static constexpr std::array<std::uint32_t, 3> mixed{0, 1, 3};
  for (auto [r, c] : order) {
    ReadJob& job = batch[r];
    if (job.done) continue;
    // Only the first slot of a read reached in this order takes its fault; later chunks go unbent.
    const HostFault* bent = job.started ? nullptr : job.fault;
    job.started = true;
    FaultKind kind = bent != nullptr ? bent->kind : FaultKind::Silent;
    if (job.refused || kind == FaultKind::ErrorRecord) {
      out_.clear();
      if (job.refused) {
        error_record(job.sequence, past_end_code, "Requested read past the end of the disk", out_);
      } else {
        error_record(job.sequence, bent->code, bent->text, out_);
      }
      job.done = true;
      // The error record is written unbent; after it the read is done and its other slots are
      // skipped.
      if (!deliver(out_, nullptr)) return false;
      continue;
    }
    // Mixed gives each chunk its own code, e.g. read 1, chunk 0 is 1 and chunk 1 is 3.
    std::uint32_t code = config().chunk_mode == ChunkMode::Mixed ? mixed[(job.number + c) % 3] : job.code;
    auto [chunk_offset, chunk_size] = job.chunks[c];
    if (!send_chunk(job, chunk_offset, chunk_size, code, bent)) return false;
  }
  return true;
}

bool NfcHost::Connection::send_chunk(ReadJob& job, std::uint32_t chunk_offset, std::uint32_t chunk_size,
                                     std::uint32_t code, const HostFault* bent) {
  FaultKind kind = bent != nullptr ? bent->kind : FaultKind::Silent;
  bool stops_read = kind == FaultKind::BadStatus || kind == FaultKind::BadMagic || kind == FaultKind::WrongSequence ||
                    kind == FaultKind::WrongOpcode || kind == FaultKind::ShortReply || kind == FaultKind::ReplyTooLarge;
  // The first 60 bytes are the record header and the 44-byte reply payload, filled in below once
  // the chunk data is appended; the encoder returns the code it actually used.
  out_.assign(60, 0);
  if (!stops_read) code = host_.encoder_->append_chunk(code, job.offset + chunk_offset, chunk_size, out_);
  // Bytes of chunk data on the wire, after any encoding.
  std::size_t wire = out_.size() - 60;
  std::uint64_t base = job.offset;
  // The base field names the read's offset, not the chunk's; ChunkBaseOffset shifts it by 512.
  if (kind == FaultKind::ChunkBaseOffset) base += 512;
  if (kind == FaultKind::ChunkUnknownCode) code = 2;
  if (kind == FaultKind::ChunkCorrupt) {
    if (code == 1) {
      out_.back() ^= 0x01;  // the Adler-32 checksum
    } else {
      out_.pop_back();  // raw data one byte short, or a skipz stream cut inside its last segment or header
    }
    wire = out_.size() - 60;
  }
  if (kind == FaultKind::ReplyTooLarge) wire = most_read + 1;
  // Payload: status, a fixed word, code, base, read length, chunk offset, chunk size, wire size
  // and a fixed word.
  std::uint8_t* p = out_.data() + 16;
  put_u64(p, kind == FaultKind::BadStatus ? bent->code : 0);
  put_u32(p + 8, 0xffffffff);
  put_u32(p + 12, code);
  put_u64(p + 16, base);
  put_u32(p + 24, job.length);
  put_u32(p + 28, chunk_offset);
  put_u32(p + 32, chunk_size);
  put_u32(p + 36, static_cast<std::uint32_t>(wire));
  put_u32(p + 40, 0xffffffff);
  std::uint32_t sequence = kind == FaultKind::WrongSequence ? job.sequence + 1000 : job.sequence;
  put_u32(out_.data(), kind == FaultKind::BadMagic ? 0 : record_magic);
  put_u32(out_.data() + 4, kind == FaultKind::WrongOpcode ? 4 : 7);
  // ShortReply announces 43 payload bytes and drops byte 59, the last of the payload, so the
  // header matches what goes out.
  put_u32(out_.data() + 8, kind == FaultKind::ShortReply ? 43 : 44);
  put_u32(out_.data() + 12, sequence);
  if (kind == FaultKind::ShortReply) out_.erase(out_.begin() + 59);
  // Faults that break the reply header also end the read: no more of its chunks are sent.
  if (stops_read) job.done = true;
  return deliver(out_, bent);
}

// ---- legacy dialect ----

void NfcHost::Connection::legacy_message(std::array<std::uint8_t, message_size>& message, std::uint32_t type) {
  // A legacy message of `type` with every other byte zero.
  message.fill(0);
  put_u32(message.data(), type);
}

void NfcHost::Connection::legacy_error(std::uint64_t code, std::string_view text, std::vector<std::uint8_t>& out,
                                       std::optional<std::uint32_t> announced) {
  std::array<std::uint8_t, message_size> m{};
  legacy_message(m, 20);
  put_u32(m.data() + 8, static_cast<std::uint32_t>(code));
  // Message 20 carries the code at 8 and the text length with its NUL at 12, e.g. 15 for "File not
  // found"; with `announced` that length is stated and no text follows.
  put_u32(m.data() + 12, announced.value_or(static_cast<std::uint32_t>(text.size() + 1)));
  out.insert(out.end(), m.begin(), m.end());
  if (announced) return;
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Sends a legacy reply of `type` (already in `reply`) or what a fault puts in its place.
bool NfcHost::Connection::legacy_reply(std::span<const std::uint8_t> reply, const HostFault* bent, std::uint32_t type) {
  FaultKind kind = bent != nullptr ? bent->kind : FaultKind::Silent;
  out_.clear();
  if (kind == FaultKind::ErrorRecord) {
    legacy_error(bent->code, bent->text, out_);
  } else if (kind == FaultKind::ReplyTooLarge) {
    legacy_error(bent->code, bent->text, out_, most_read + 1);
  } else if (kind == FaultKind::WrongOpcode) {
    std::array<std::uint8_t, message_size> m{};
    // WrongOpcode sends an empty message of another type: 24 in place of a 36, 36 otherwise.
    legacy_message(m, type == 36 ? 24 : 36);
    out_.insert(out_.end(), m.begin(), m.end());
  } else {
    out_.insert(out_.end(), reply.begin(), reply.end());
  }
  return deliver(out_, bent);
}

void NfcHost::Connection::serve_legacy() {
  std::array<std::uint8_t, message_size> m{};
  for (;;) {
    Got got = read_exact(m.data(), m.size());
    if (got != Got::Ok) {
      if (got == Got::Eof) note("client left");
      if (got == Got::Partial) breach("the connection ended inside a legacy message");
      return;
    }
    std::uint32_t type = get_u32(m.data());
    std::array<std::uint8_t, message_size> reply{};
    if (type == 21) {
      // The open gives the path length with its NUL, 1 to 65536, then the word 30 at 8.
      std::uint32_t with_nul = get_u32(m.data() + 4);
      if (with_nul == 0 || with_nul > 65536) {
        breach(fmt::format("legacy open announces a path of {} bytes", with_nul));
        return;
      }
      if (get_u32(m.data() + 8) != 30 || !all_zero(std::span(m).subspan(12))) breach("legacy open message fields");
      std::vector<std::uint8_t> path(with_nul);
      if (read_exact(path.data(), path.size()) != Got::Ok) {
        breach("the connection ended inside the legacy open path");
        return;
      }
      if (path.back() != 0) breach("the legacy open path does not end in NUL");
      std::string name(path.begin(), path.end() - 1);
      note(fmt::format("open path={}", name));
      const HostFault* bent = fault(FaultSite::Open);
      // An unknown path gets error 2 in place of the open reply, through the Open fault if one
      // fires; the file stays closed.
      if (!config().disk_path.empty() && name != config().disk_path) {
        out_.clear();
        legacy_error(2, "File not found", out_);
        if (!deliver(out_, bent)) return;
        continue;
      }
      // The open reply is type 22 with the sector size at 12 and three geometry words at 16, 20
      // and 24; the rest is filler.
      reply.fill(filler);
      put_u32(reply.data(), 22);
      put_u32(reply.data() + 12, config().sector_size);
      std::array<std::uint32_t, 3> words = host_.geometry_words();
      for (int i = 0; i < 3; ++i) put_u32(reply.data() + 16 + 4 * i, words[static_cast<std::size_t>(i)]);
      opened_ = true;
      if (!legacy_reply(reply, bent, 22)) return;
    } else if (type == 46) {
      if (!legacy_read(m)) return;
    } else if (type == 24 || type == 4) {
      if (!all_zero(std::span(m).subspan(4))) breach(fmt::format("legacy message {} fields", type));
      note(type == 24 ? "close" : "end");
      if (type == 24) opened_ = false;
      legacy_message(reply, type);
      if (!legacy_reply(reply, fault(type == 24 ? FaultSite::Close : FaultSite::End), type)) return;
      // End, like the record dialect's, is the last message: FIN follows its reply.
      if (type == 4) {
        finish(true);
        return;
      }
    } else {
      breach(fmt::format("unknown legacy message {}", type));
      return;
    }
  }
}

bool NfcHost::Connection::legacy_read(const std::array<std::uint8_t, message_size>& m) {
  // Offset at 12 and length at 20; the words at 4 and 8 and everything from 24 must be zero.
  std::uint64_t offset = get_u64(m.data() + 12);
  std::uint32_t length = get_u32(m.data() + 20);
  note(fmt::format("read offset={} length={}", offset, length));
  if (get_u32(m.data() + 4) != 0 || get_u32(m.data() + 8) != 0 || !all_zero(std::span(m).subspan(24))) {
    breach("legacy read message fields");
  }
  if (!opened_) breach("a read before the open");
  ++reads_;
  const HostFault* bent = fault(FaultSite::Read);
  FaultKind kind = bent != nullptr ? bent->kind : FaultKind::Silent;
  std::uint64_t size = host_.disk_->size();
  out_.clear();
  if (length == 0 || length > most_read) breach(fmt::format("a read of {} bytes", length));
  // A refused read is answered with the past-end error, still delivered through any Read fault
  // that fires.
  if (length == 0 || length > most_read || offset > size || size - offset < length) {
    legacy_error(past_end_code, "Requested read past the end of the disk", out_);
    return deliver(out_, bent);
  }
  // These faults replace the whole read reply with what legacy_reply puts in its place.
  if (kind == FaultKind::ErrorRecord || kind == FaultKind::ReplyTooLarge || kind == FaultKind::WrongOpcode) {
    return legacy_reply({}, bent, 46);
  }
  out_.resize(message_size + 24);
  put_u32(out_.data(), 46);
  // The word at 8 counts the data and its 24-byte header: a read of 4096 announces 4120, or 4119
  // under LegacyMismatch.
  put_u32(out_.data() + 8, length + (kind == FaultKind::LegacyMismatch ? 23 : 24));
  std::uint8_t* header = out_.data() + message_size;
  // Data header: a fixed 64-bit word, the offset and the length twice; the data follows, appended
  // with code 0.
  put_u64(header, 0x0123456789abcdefull);
  put_u64(header + 8, offset);
  put_u32(header + 16, length);
  put_u32(header + 20, length);
  host_.encoder_->append(0, offset, length, out_);
  return deliver(out_, bent);
}

// ---- the host ----

NfcHost::NfcHost(NfcHostConfig config) : config_(std::move(config)), tls_(std::make_unique<TlsContexts>()) {}

NfcHost::~NfcHost() { stop(); }

// Builds the host and runs setup; any exception from loading identities or the disk becomes the
// returned error instead of escaping.
std::expected<std::unique_ptr<NfcHost>, std::string> NfcHost::start(NfcHostConfig config) {
  std::unique_ptr<NfcHost> host(new NfcHost(std::move(config)));
  try {
    auto ready = host->setup();
    if (!ready) return std::unexpected(ready.error());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return host;
}

std::expected<void, std::string> NfcHost::setup() {
  // Default features depend on the dialect: the legacy one leaves out "SHA256 supported".
  if (!config_.features) {
    config_.features = config_.legacy
                           ? std::vector<std::string>{"SSL Required", "NFCSSL supported"}
                           : std::vector<std::string>{"SSL Required", "SHA256 supported", "NFCSSL supported"};
  }
  identity_ = config_.identity ? *config_.identity : generated_identity("nfc-test-host");
  other_identity_ = config_.other_identity ? *config_.other_identity : generated_identity("nfc-test-host-other");
  // DER of both certificates is kept for the thumbprints the dialogue and the getters compute.
  certificate_der_ = pem_to_der(identity_.certificate_pem);
  other_certificate_der_ = pem_to_der(other_identity_.certificate_pem);
  tls_->first = server_context(identity_);
  tls_->other = server_context(other_identity_);
  // Without disk_file the disk is built from size and seed; the encoder shares the same disk.
  if (config_.disk_file.empty()) {
    disk_ = std::make_shared<const TestDisk>(config_.disk_size, config_.seed);
  } else {
    auto mapped = TestDisk::of_file(config_.disk_file);
    if (!mapped) return std::unexpected(mapped.error());
    disk_ = std::move(*mapped);
  }
  encoder_ = std::make_unique<ChunkEncoder>(disk_);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system choose one; getsockname below reads the port actually bound.
  address.sin_port = htons(config_.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    return std::unexpected(fmt::format("listen on 127.0.0.1:{}: {}", config_.port, std::strerror(errno)));
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The acceptor starts last, once everything a connection reads is in place.
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void NfcHost::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Shutting down the listener in stop makes accept fail with another error, which ends the
      // loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A connection accepted while stopping is closed at once.
    if (stopping_) {
      ::close(fd);
      return;
    }
    timeval limit{};
    // io_timeout in milliseconds becomes a timeval, e.g. 2500 ms is 2 s and 500000 µs; it bounds
    // each blocking read and write.
    limit.tv_sec = static_cast<time_t>(config_.io_timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((config_.io_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Nagle off, so each small reply leaves at once.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard lock(mutex_);
    ++started_;
    // Pushed directly rather than through track, since mutex_ is already held here.
    live_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      // OpenSSL writes with plain write(): a client that left must give EPIPE here, not end the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      try {
        Connection connection(*this, fd);
        connection.run();
      } catch (const std::exception& e) {
        // Any exception in a connection is recorded as a violation instead of ending the process.
        violation(fmt::format("host failure: {}", e.what()));
      }
      std::lock_guard done(mutex_);
      ++finished_;
      changed_.notify_all();
    });
    // With max_connections set the acceptor stops after that many connections; wait_done waits for
    // them to finish.
    if (config_.max_connections != 0 && started_ >= config_.max_connections) return;
  }
}

void NfcHost::track(int fd, bool add) {
  std::lock_guard lock(mutex_);
  if (add) {
    live_fds_.push_back(fd);
  } else {
    std::erase(live_fds_, fd);
  }
}

void NfcHost::note(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// A violation shows in both lists: among events with a prefix, in order, and alone in violations.
void NfcHost::violation(std::string what) {
  std::lock_guard lock(mutex_);
  events_.push_back("violation: " + what);
  violations_.push_back(std::move(what));
}

// Copies under the lock, so callers can read while connections still write.
std::vector<std::string> NfcHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> NfcHost::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

std::size_t NfcHost::connections_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::size_t NfcHost::connections_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool NfcHost::wait_finished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // false when the timeout passes before n connections have finished.
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= n; });
}

void NfcHost::wait_done() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return config_.max_connections != 0 && finished_ >= config_.max_connections; });
}

std::string NfcHost::sha1_thumbprint() const { return colon_hex(digest(EVP_sha1(), certificate_der_)); }

std::string NfcHost::sha256_thumbprint() const { return colon_hex(digest(EVP_sha256(), certificate_der_)); }

std::array<std::uint32_t, 3> NfcHost::geometry_words() const {
  if (config_.geometry) return *config_.geometry;
  // Cylinders at 16 heads and 63 sectors, capped at 32 bits: a 1 GiB disk with 512-byte sectors
  // gives 2080.
  std::uint64_t cylinders = disk_->size() / (static_cast<std::uint64_t>(config_.sector_size) * 16 * 63);
  return {static_cast<std::uint32_t>(std::min<std::uint64_t>(cylinders, 0xffffffffu)), 16, 63};
}

std::uint64_t NfcHost::geometry_bytes() const {
  std::uint64_t g = config_.sector_size;
  for (std::uint32_t word : geometry_words()) {
    // The product of sector size and words saturates at UINT64_MAX; 512 × 2080 × 16 × 63 is
    // 1073479680, a little under 1 GiB.
    g = word != 0 && g > UINT64_MAX / word ? UINT64_MAX : g * word;
  }
  return g;
}

void NfcHost::stop() {
  // exchange makes stop run once, whether called by the test or the destructor.
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // The listener is closed only after the acceptor has returned, so accept never runs on a closed
  // or reused descriptor.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutting down each live socket wakes workers blocked on it; the threads are joined outside
    // the lock because each takes mutex_ as it ends.
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

}  // namespace quenlox::testing
