// test_host: the NFC test host (and the vim25 test endpoint beside it) as a program, for end-to-end tests and the
// benchmark. It prints one line
//   nfc_port=N vim_port=N sha1=XX:.. sha256=XX:.. vim_sha256=XX:.. ticket=TEXT
// on standard output once both ports listen, then serves until killed or until --connections data connections
// have ended. --write-image and --digest only compute the disk and exit.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/certs.hpp"
#include "support/nfc_host.hpp"
#include "support/vim_host.hpp"

namespace {

using quenlox::testing::CertSpec;
using quenlox::testing::ChunkMode;
using quenlox::testing::FaultKind;
using quenlox::testing::FaultSite;
using quenlox::testing::HostFault;
using quenlox::testing::HostTransport;
using quenlox::testing::NfcHostConfig;
using quenlox::testing::TestCert;

// Printed alone on standard output for --help, and after the message on standard error for every
// argument or startup error.
constexpr const char* usage = R"(usage: test_host [options]
  --dialect record|legacy        host dialect (record)
  --features A,B,...             greeting features (default by dialect; "" for none)
  --greeting LINE                a whole greeting line instead (CR LF is added)
  --transport any|nfcssl|nfc     what the client must ask for (any)
  --ticket TEXT                  the ticket the SESSION line must carry
  --banner-reply|--thumbprint-reply|--proxy-reply TEXT   dialogue replies of one's own
  --disk-path PATH               the datastore path that opens ("" for any)
  --disk-size N[K|M|G]           disk size in bytes (64M)
  --disk-file PATH               serve the bytes of this file instead (not with --write-image or --digest)
  --seed N                       disk content seed (1)
  --handle N                     file handle of the record dialect
  --sector-size N                sector size (512)
  --geometry C,H,S               legacy geometry words (fitted to the disk)
  --chunks requested|none|zlib|skipz|mixed   chunk encoding (requested)
  --chunks-per-read N            chunks per read (1)
  --chunk-bytes N                chunks of exactly N bytes instead, the last one shorter
  --interleave N                 reads gathered and shuffled together (1: in order)
  --gather-wait-ms N             wait for each further read of a batch (100)
  --shuffle-seed N               shuffle seed (7)
  --fault KIND[,site=S][,nth=N][,code=N][,text=T][,after=N]   may repeat; kinds: error-record bad-status
        wrong-thumbprint other-certificate close-mid-reply reset silent bad-magic wrong-sequence wrong-opcode
        short-reply reply-too-large handshake-type legacy-mismatch chunk-base-offset chunk-corrupt
        chunk-unknown-code; sites: greeting dialogue handshake setup open read close end tls
  --port N                       data port (ephemeral)
  --connections N                exit after N data connections have ended
  --cert-out FILE                write the data port's certificate (PEM)
  --vim-cert-out FILE            write the vim25 endpoint's certificate (PEM)
  --no-vim                       do not start the vim25 endpoint
  --vim-port N --user U --password P --vm-id ID   the vim25 endpoint (root, secret, vm-1)
  --password-hex HEX             the password as hex, for a caller that must not hold it as text
  --write-image FILE             write the disk image and exit
  --digest                       print the disk's SHA-256 and exit
)";

// Exit status 2 marks a usage or startup error, apart from status 1, which main returns when the
// NFC host recorded violations.
[[noreturn]] void fail(const std::string& text) {
  std::cerr << "test_host: " << text << "\n" << usage;
  std::exit(2);
}

// Base 0 lets stoull take 0x hexadecimal and leading-zero octal as well as decimal. Whatever
// stoull leaves unparsed must be exactly one size suffix or nothing.
std::uint64_t number(const std::string& text) {
  if (text.empty()) fail("empty number");
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    fail(fmt::format("not a number: {}", text));
  }
  std::string suffix = text.substr(used);
  // Binary multiples: "64M" is 64 << 20 = 67108864 and "1K" is 1024. A suffix such as "KB" or "k"
  // is rejected below.
  if (suffix == "K") return value << 10;
  if (suffix == "M") return value << 20;
  if (suffix == "G") return value << 30;
  if (!suffix.empty()) fail(fmt::format("not a number: {}", text));
  return value;
}

// Always returns at least one part, and empty pieces are kept: "" gives {""} and "a,,b" gives
// {"a", "", "b"}. That is why --features checks for an empty value itself.
std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(at, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Looks a word up in a name table and exits through fail, naming what was looked up, when the word
// is unknown.
template <class T>
T pick(const std::map<std::string, T>& names, const std::string& text, const char* what) {
  auto found = names.find(text);
  if (found == names.end()) fail(fmt::format("unknown {}: {}", what, text));
  return found->second;
}

// Parses a --fault value. The first comma-separated part is the kind, and each later part is
// key=value on a HostFault that starts with that kind's defaults. Example: "reset,site=read,nth=3"
// gives Reset at the Read site on the third occasion.
HostFault parse_fault(const std::string& text) {
  static const std::map<std::string, FaultKind> kinds{
      {"error-record", FaultKind::ErrorRecord},
      {"bad-status", FaultKind::BadStatus},
      {"wrong-thumbprint", FaultKind::WrongThumbprint},
      {"other-certificate", FaultKind::OtherCertificate},
      {"close-mid-reply", FaultKind::CloseMidReply},
      {"reset", FaultKind::Reset},
      {"silent", FaultKind::Silent},
      {"bad-magic", FaultKind::BadMagic},
      {"wrong-sequence", FaultKind::WrongSequence},
      {"wrong-opcode", FaultKind::WrongOpcode},
      {"short-reply", FaultKind::ShortReply},
      {"reply-too-large", FaultKind::ReplyTooLarge},
      {"handshake-type", FaultKind::HandshakeType},
      {"legacy-mismatch", FaultKind::LegacyMismatch},
      {"chunk-base-offset", FaultKind::ChunkBaseOffset},
      {"chunk-corrupt", FaultKind::ChunkCorrupt},
      {"chunk-unknown-code", FaultKind::ChunkUnknownCode},
  };
  static const std::map<std::string, FaultSite> sites{
      {"greeting", FaultSite::Greeting}, {"dialogue", FaultSite::Dialogue}, {"handshake", FaultSite::Handshake},
      {"setup", FaultSite::Setup},       {"open", FaultSite::Open},         {"read", FaultSite::Read},
      {"close", FaultSite::Close},       {"end", FaultSite::End},           {"tls", FaultSite::Tls},
  };
  // Splitting on ',' first means a text= value cannot contain a comma, though it may contain '='
  // because only the first '=' of each part separates key from value.
  std::vector<std::string> parts = split(text, ',');
  // An unknown or empty kind, including an empty --fault value, ends the program here.
  HostFault fault{pick(kinds, parts[0], "fault")};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::size_t eq = parts[i].find('=');
    if (eq == std::string::npos) fail(fmt::format("fault field without '=': {}", parts[i]));
    std::string key = parts[i].substr(0, eq);
    std::string value = parts[i].substr(eq + 1);
    if (key == "site") {
      fault.site = pick(sites, value, "fault site");
    } else if (key == "nth") {
      // nth, code and after go through number(), so they accept 0x hex and K/M/G suffixes like
      // every other numeric option.
      fault.nth = static_cast<std::uint32_t>(number(value));
    } else if (key == "code") {
      fault.code = number(value);
    } else if (key == "text") {
      fault.text = value;
    } else if (key == "after") {
      fault.after_bytes = static_cast<std::size_t>(number(value));
    } else {
      fail(fmt::format("unknown fault field: {}", key));
    }
  }
  return fault;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that leaves while the host writes must not end the host.
  ::signal(SIGPIPE, SIG_IGN);
  // The NFC host settings and the vim25 endpoint settings are filled separately. The vim25 ticket
  // is derived from the NFC host only after it has started.
  NfcHostConfig config;
  quenlox::VimHostConfig vim;
  bool with_vim = true;
  std::string cert_out;
  std::string vim_cert_out;
  std::string image_out;
  bool digest = false;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // --help, --no-vim and --digest are the only options that take no value. They are matched
    // before the value check below.
    if (flag == "--help" || flag == "-h") {
      std::cout << usage;
      return 0;
    }
    if (flag == "--no-vim") {
      with_vim = false;
      continue;
    }
    if (flag == "--digest") {
      digest = true;
      continue;
    }
    // Every other option takes the next argument as its value, even one beginning with "--". An
    // option at the end with no value fails here.
    if (i + 1 >= args.size()) fail(fmt::format("{} needs a value", flag));
    const std::string& value = args[++i];
    if (flag == "--dialect") {
      // The explicit template argument lets the braced list build the name table in place.
      config.legacy = pick<bool>({{"record", false}, {"legacy", true}}, value, "dialect");
    } else if (flag == "--features") {
      // An empty --features value means a greeting with no features, unlike leaving the option
      // out, which keeps the dialect's defaults.
      config.features = value.empty() ? std::vector<std::string>{} : split(value, ',');
    } else if (flag == "--greeting") {
      // The greeting is given without its line end, and CR LF is appended here.
      config.greeting = value + "\r\n";
    } else if (flag == "--transport") {
      config.transport = pick<HostTransport>(
          {{"any", HostTransport::Any}, {"nfcssl", HostTransport::Nfcssl}, {"nfc", HostTransport::Nfc}}, value,
          "transport");
    } else if (flag == "--ticket") {
      config.ticket = value;
    } else if (flag == "--banner-reply") {
      config.banner_reply = value;
    } else if (flag == "--thumbprint-reply") {
      config.thumbprint_reply = value;
    } else if (flag == "--proxy-reply") {
      config.proxy_reply = value;
    } else if (flag == "--disk-path") {
      config.disk_path = value;
    } else if (flag == "--disk-file") {
      config.disk_file = value;
    } else if (flag == "--disk-size") {
      config.disk_size = number(value);
    } else if (flag == "--seed") {
      config.seed = number(value);
    } else if (flag == "--handle") {
      config.handle = number(value);
    } else if (flag == "--sector-size") {
      config.sector_size = static_cast<std::uint32_t>(number(value));
    } else if (flag == "--geometry") {
      std::vector<std::string> words = split(value, ',');
      if (words.size() != 3) fail("--geometry takes three words");
      // Each of the three words goes through number() separately, so "0x400,16,63" is accepted.
      config.geometry = std::array<std::uint32_t, 3>{static_cast<std::uint32_t>(number(words[0])),
                                                     static_cast<std::uint32_t>(number(words[1])),
                                                     static_cast<std::uint32_t>(number(words[2]))};
    } else if (flag == "--chunks") {
      config.chunk_mode = pick<ChunkMode>({{"requested", ChunkMode::AsRequested},
                                           {"none", ChunkMode::None},
                                           {"zlib", ChunkMode::Zlib},
                                           {"skipz", ChunkMode::Skipz},
                                           {"mixed", ChunkMode::Mixed}},
                                          value, "chunk encoding");
    } else if (flag == "--chunk-bytes") {
      config.chunk_bytes = static_cast<std::uint32_t>(number(value));
    } else if (flag == "--chunks-per-read") {
      config.chunks_per_read = static_cast<std::uint32_t>(number(value));
    } else if (flag == "--interleave") {
      config.interleave = static_cast<std::uint32_t>(number(value));
    } else if (flag == "--gather-wait-ms") {
      // The value is taken as whole milliseconds, with the default of 100 listed in the usage.
      config.gather_wait = std::chrono::milliseconds(number(value));
    } else if (flag == "--shuffle-seed") {
      config.shuffle_seed = number(value);
    } else if (flag == "--fault") {
      // --fault may repeat. Each occurrence appends one more fault in command-line order.
      config.faults.push_back(parse_fault(value));
    } else if (flag == "--port") {
      config.port = static_cast<std::uint16_t>(number(value));
    } else if (flag == "--connections") {
      // Zero, the default, means no connection limit; see the end of main.
      config.max_connections = static_cast<std::uint32_t>(number(value));
    } else if (flag == "--cert-out") {
      cert_out = value;
    } else if (flag == "--vim-cert-out") {
      vim_cert_out = value;
    } else if (flag == "--vim-port") {
      vim.port = static_cast<std::uint16_t>(number(value));
    } else if (flag == "--user") {
      vim.user = value;
    } else if (flag == "--password") {
      vim.password = value;
    } else if (flag == "--password-hex") {
      // Each pair of digits becomes one byte through number("0x" + pair). For example "4142" gives
      // the two characters 'A' and 'B', and a non-hex pair exits through fail.
      if (value.size() % 2 != 0) fail("--password-hex takes pairs of hex digits");
      // Clearing first makes --password-hex replace any earlier --password instead of appending to
      // it.
      vim.password.clear();
      for (std::size_t at = 0; at < value.size(); at += 2) {
        vim.password.push_back(static_cast<char>(number("0x" + value.substr(at, 2))));
      }
    } else if (flag == "--vm-id") {
      vim.vm_id = value;
    } else if (flag == "--write-image") {
      image_out = value;
    } else {
      fail(fmt::format("unknown option {}", flag));
    }
  }

  // --disk-file serves an existing file, while --write-image and --digest compute the seeded disk,
  // so the two cannot be combined.
  if ((!image_out.empty() || digest) && !config.disk_file.empty()) fail("--disk-file computes no disk");
  // In this mode no host is started: the disk is built from size and seed alone, written and/or
  // hashed, and the program exits 0.
  if (!image_out.empty() || digest) {
    quenlox::testing::TestDisk disk(config.disk_size, config.seed);
    if (!image_out.empty()) {
      auto written = disk.write_image(image_out);
      if (!written) fail(written.error());
    }
    if (digest) std::cout << "sha256=" << disk.sha256_hex() << " size=" << disk.size() << std::endl;
    return 0;
  }

  // The NFC host must be running before the vim25 endpoint is configured, because its port and
  // SHA-1 thumbprint go into the ticket that the endpoint hands out.
  auto host = quenlox::testing::NfcHost::start(config);
  if (!host) fail(host.error());
  // An empty path means the option was not given, so nothing is written. A write that fails to
  // flush ends the program through fail.
  auto write_file = [](const std::string& path, const std::string& text) {
    if (path.empty()) return;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) fail(fmt::format("cannot write {}", path));
  };
  write_file(cert_out, (*host)->certificate_pem());
  std::unique_ptr<quenlox::VimHost> vim_host;
  std::string line = fmt::format("nfc_port={}", (*host)->port());
  if (with_vim) {
    // The vim25 endpoint's NfcGetVmFiles answer thus points the client at this NFC host, with the
    // session ticket the host expects on its SESSION line.
    vim.ticket.port = std::to_string((*host)->port());
    vim.ticket.ssl_thumbprint = (*host)->sha1_thumbprint();
    vim.ticket.session_id = config.ticket;
    TestCert made = make_self_signed(CertSpec().common("vim-test-host").dns("localhost").ip("127.0.0.1"));
    vim.certificate_pem = made.cert_pem();
    vim.key_pem = made.key_pem();
    write_file(vim_cert_out, vim.certificate_pem);
    auto started = quenlox::VimHost::start(vim);
    if (!started) fail(started.error());
    // The endpoint object is kept for the rest of main, and its thumbprint goes into the status
    // line.
    vim_host = std::move(*started);
    line += fmt::format(" vim_port={}", vim_host->port());
  }
  line += fmt::format(" sha1={} sha256={}", (*host)->sha1_thumbprint(), (*host)->sha256_thumbprint());
  if (vim_host) line += fmt::format(" vim_sha256={}", vim_host->sha256_thumbprint());
  line += fmt::format(" ticket={}", config.ticket);
  // std::endl flushes, so a parent reading the pipe gets the whole line once both ports listen.
  std::cout << line << std::endl;

  // Without a connection limit the host serves until a signal ends the process. pause only returns
  // when a handled signal arrives, so the loop keeps waiting.
  if (config.max_connections == 0) {
    for (;;) pause();
  }
  (*host)->wait_done();
  for (const std::string& breach : (*host)->violations()) std::cerr << "test_host: violation: " << breach << "\n";
  return (*host)->violations().empty() ? 0 : 1;
}
