// The serve command as a process: the front end's checks before anything is contacted, the trust modes against the
// vim25 test endpoint, and the driver's order of steps and its failures as the two test hosts see them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "support/e2e_hosts.hpp"
#include "support/process.hpp"
#include "support/silent_name_server.hpp"

namespace quenlox {
namespace {

using testing::Bytes;
using testing::concat;
using testing::E2eHosts;
using testing::FaultKind;
using testing::FaultSite;
using testing::HostFault;
using testing::NfcHostConfig;
using testing::nbd_request;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunningProcess;
using testing::TempDir;

constexpr std::uint64_t mib = 1048576;
const std::string warning =
    "quenlox: warning: --transport nfc carries the disk in clear text after the ticket dialogue\n";
const std::string not_set = "quenlox: QUENLOX_PASSWORD is not set\n";

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Compares standard output with the bytes expected, naming the first difference instead of printing megabytes.
::testing::AssertionResult same_output(const std::string& out, const Bytes& expected) {
  const std::size_t common = std::min(out.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (static_cast<std::uint8_t>(out[i]) != expected[i]) {
      return ::testing::AssertionFailure() << "output differs at byte " << i;
    }
  }
  if (out.size() != expected.size()) {
    return ::testing::AssertionFailure() << out.size() << " bytes written, " << expected.size() << " expected";
  }
  return ::testing::AssertionSuccess();
}

ProcessResult serve(const std::vector<std::string>& args, const Bytes& input = {},
                    std::optional<std::string> password = "secret") {
  ProcessOptions options;
  options.env["QUENLOX_PASSWORD"] = std::move(password);
  options.input = text(input);
  return testing::run_process(args, options);
}

// A command line that reaches no host: the front end must stop before it would try.
std::vector<std::string> unreachable(std::vector<std::string> extra) {
  std::vector<std::string> args = {testing::quenlox_binary(), "serve",   "--host", "host.invalid", "--user", "u",
                                   "--vm-id",                 "v",       "--disk", "d"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

Bytes simple_reply(std::uint32_t error, std::uint64_t handle) {
  return concat({testing::be_bytes(0x67446698, 4), testing::be_bytes(error, 4), testing::be_bytes(handle, 8)});
}

TEST(ServeFrontEnd, PasswordUnsetEmptyOrNotUtf8StopsEverything) {
  TempDir dir;
  // The missing bundle and the clear-text transport would each say something if the check came later.
  const auto args = unreachable({"--transport", "nfc", "--ca-file", dir.path() + "/missing.pem"});
  for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>(""),
                                                     std::optional<std::string>("p\xff\xfe")}) {
    auto result = serve(args, {}, password);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, not_set);
    EXPECT_EQ(result.out, "");
  }
}

TEST(ServeFrontEnd, BundleThatCannotBeReadOrParsed) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.pem";
  const std::string no_end = dir.write("no-end.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  const std::string bad_start = dir.write("bad-start.pem", "-----BEGIN CERTIFICATE----\nMIIB\n");
  const std::string bad_base64 =
      dir.write("bad-base64.pem", "-----BEGIN CERTIFICATE-----\nM!IB\n-----END CERTIFICATE-----\n");
  // Sparse: one byte over the bound at no cost.
  const std::string over_bound = dir.write("over-bound.pem", "");
  std::filesystem::resize_file(over_bound, 64 * mib + 1);
  struct Case {
    std::string path;
    std::string shown;
    std::string err_prefix;  // the whole message when `exact`
    bool exact;
    bool address_limit = false;  // run with 1 GB of address space, where reading without a bound aborts
  };
  const Case cases[] = {
      {missing, missing, "cannot read " + missing + ": No such file or directory (os error 2)", true},
      {dir.path(), dir.path(), "cannot read " + dir.path() + ": Is a directory (os error 21)", true},
      {no_end, no_end, "cannot parse " + no_end + ": missing section end marker: [67, 69, 82, 84, 73, 70, 73, 67, 65, 84, 69]",
       true},
      {bad_start, bad_start, "cannot parse " + bad_start + ": illegal section start: [45, 45, 45, 45, 45, 66, 69, 71", false},
      {bad_base64, bad_base64, "cannot parse " + bad_base64 + ": base64 decode error: ", false},
      // A path that is not UTF-8 is shown with U+FFFD in place of the bad byte.
      {dir.path() + "/ca\xff.pem", dir.path() + "/ca\xef\xbf\xbd.pem",
       "cannot read " + dir.path() + "/ca\xef\xbf\xbd.pem: No such file or directory (os error 2)", true},
      {over_bound, over_bound, "cannot read " + over_bound + ": File too large (os error 27)", true},
      {"/dev/zero", "/dev/zero", "cannot read /dev/zero: File too large (os error 27)", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<std::string> args = unreachable({"--transport", "nfc", "--ca-file", c.path});
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory needs more address space than that.
    if (c.address_limit) args.insert(args.begin(), {"/usr/bin/prlimit", "--as=1000000000", "--"});
#endif
    auto result = serve(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    if (c.exact) {
      EXPECT_EQ(result.err, "quenlox: " + c.err_prefix + "\n");
    } else {
      EXPECT_TRUE(result.err.starts_with("quenlox: " + c.err_prefix)) << result.err;
      EXPECT_TRUE(result.err.ends_with("\n"));
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
  }
}

TEST(ServeFrontEnd, BundleWithoutCertificatesFailsAtLoginWithoutContactingTheHost) {
  E2eHosts hosts = E2eHosts::start();
  TempDir dir;
  const std::string key_only = dir.write("key.pem", testing::make_self_signed({}).key_pem());
  const std::string comments = dir.write("comments.pem", "# nothing here\n");
  const std::string empty = dir.write("empty.pem", "");
  for (const std::string& path : {key_only, comments, empty}) {
    auto result = serve(hosts.serve_args({"--ca-file", path}));
    EXPECT_EQ(result.status, 1) << path;
    EXPECT_EQ(result.err, "quenlox: management plane: no trust anchor: the bundle holds no certificate\n") << path;
  }
  EXPECT_TRUE(hosts.vim_methods().empty());
  EXPECT_EQ(hosts.nfc->connections_started(), 0u);
}

// The management certificate is trusted by its pin or through a bundle holding it, under either name it carries.
TEST(ServeFrontEnd, TrustModesAgainstTheManagementCertificate) {
  E2eHosts hosts = E2eHosts::start();
  testing::TestCert other = testing::make_self_signed(testing::CertSpec().dns("localhost").ip("127.0.0.1"));
  TempDir dir;
  const std::string own = dir.write("own.pem", hosts.vim_certificate_pem());
  const std::string mixed = dir.write("mixed.pem", other.cert_pem() + other.key_pem() + hosts.vim_certificate_pem());
  const std::string wrong = dir.write("wrong.pem", other.cert_pem());
  const std::string port = std::to_string(hosts.vim->port());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err_prefix;  // "" for a run that succeeds
  };
  auto by_name = [&](const std::string& host, std::vector<std::string> extra) {
    std::vector<std::string> args = hosts.serve_args(extra);
    args[3] = host + ":" + port;
    return args;
  };
  const Case cases[] = {
      {"pin", hosts.serve_args(hosts.pin()), ""},
      {"bundle by address", by_name("127.0.0.1", {"--ca-file", own}), ""},
      {"bundle by name", by_name("localhost", {"--ca-file", own}), ""},
      {"bundle with another certificate and a key", hosts.serve_args({"--ca-file", mixed}), ""},
      {"bundle of another certificate", hosts.serve_args({"--ca-file", wrong}),
       "quenlox: management plane: tls handshake failed: invalid peer certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = serve(c.args, testing::nbd_abort_client());
    if (c.err_prefix.empty()) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, text(testing::nbd_abort_server()));
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(result.err.starts_with(c.err_prefix)) << result.err;
      EXPECT_EQ(result.out, "");
    }
  }
}

TEST(ServeFrontEnd, PinMismatchNamesBothThumbprints) {
  E2eHosts hosts = E2eHosts::start();
  const std::string pin = "sha256:" + hosts.nfc->sha256_thumbprint();  // the data port's, not the management port's
  auto result = serve(hosts.serve_args({"--thumbprint", pin}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "quenlox: management plane: certificate thumbprint mismatch: expected " + pin +
                            ", the host presented " + hosts.vim->sha256_thumbprint() + "\n");
  EXPECT_TRUE(hosts.vim_methods().empty());
}

TEST(ServeFrontEnd, ClearTextWarningComesFirst) {
  NfcHostConfig nfc_config;
  nfc_config.transport = testing::HostTransport::Nfc;  // the host insists on what the warning announces
  E2eHosts hosts = E2eHosts::start(nfc_config);
  auto args = hosts.pin();
  args.insert(args.end(), {"--transport", "nfc", "--verbose"});
  auto result = serve(hosts.serve_args(args), testing::nbd_abort_client());
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(result.err.starts_with(warning + "RetrieveServiceContent: 200 in ")) << result.err;
  EXPECT_EQ(result.err.find(warning, 1), std::string::npos);
  EXPECT_EQ(result.out, text(testing::nbd_abort_server()));
  EXPECT_TRUE(hosts.nfc->violations().empty());
}

// Standard error is a packet socket here, so each write arrives on its own: the warning, every transcript line and
// the final message each leave with their newline in one write.
TEST(ServeFrontEnd, EachStandardErrorLineLeavesInOneWrite) {
  E2eHosts hosts = E2eHosts::start();
  auto args = hosts.pin();
  args.insert(args.end(), {"--transport", "nfc", "--verbose"});
  ProcessOptions options;
  options.env["QUENLOX_PASSWORD"] = "wrong";
  options.stderr_packets = true;
  auto result = testing::run_process(hosts.serve_args(args), options);
  EXPECT_EQ(result.status, 1);
  ASSERT_EQ(result.err_writes.size(), 4u) << result.err;
  EXPECT_EQ(result.err_writes[0], warning);
  EXPECT_TRUE(result.err_writes[1].starts_with("RetrieveServiceContent: 200 in ")) << result.err_writes[1];
  EXPECT_TRUE(result.err_writes[2].starts_with("Login: 500 in ")) << result.err_writes[2];
  EXPECT_TRUE(result.err_writes[3].starts_with("quenlox: management plane: Login: ")) << result.err_writes[3];
  for (const std::string& written : result.err_writes) EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
}

TEST(ServeDriver, WrongPasswordStopsAtLogin) {
  E2eHosts hosts = E2eHosts::start();
  auto result = serve(hosts.serve_args(hosts.pin()), {}, "wrong");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "quenlox: management plane: Login: the host answered: Cannot complete login due to an incorrect user name "
            "or password.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(hosts.vim_methods(), (std::vector<std::string>{"RetrieveServiceContent", "Login"}));
  EXPECT_EQ(hosts.nfc->connections_started(), 0u);
}

TEST(ServeDriver, RejectedDiskPathEndsTheSessionAndLogsOut) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "record");
    NfcHostConfig nfc_config;
    nfc_config.legacy = legacy;
    E2eHosts hosts = E2eHosts::start(nfc_config);
    auto args = hosts.serve_args(hosts.pin());
    args[9] = "[datastore1] other/other.vmdk";
    auto result = serve(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "quenlox: data plane: open \"[datastore1] other/other.vmdk\": the host reported error 2: File not found\n");
    EXPECT_EQ(result.out, "");
    ASSERT_TRUE(hosts.nfc->wait_finished(1, std::chrono::seconds(10)));
    EXPECT_EQ(hosts.disk_events(), (std::vector<std::string>{"open path=[datastore1] other/other.vmdk", "end"}));
    EXPECT_EQ(hosts.vim_methods().back(), "Logout");
    EXPECT_TRUE(hosts.nfc->violations().empty());
  }
}

// How a run ends once the disk is open, as the client, standard error and both hosts see it.
TEST(ServeDriver, EndingsAfterTheDiskIsOpen) {
  const std::uint64_t size = 3 * mib + 1536;
  const std::string open = "open path=[datastore1] vm-1/vm-1.vmdk";
  struct Case {
    std::string name;
    Bytes input;
    std::vector<HostFault> faults;
    std::vector<VimFault> vim_faults;
    int status;
    std::string err;
    std::vector<std::string> disk_events;
    Bytes out;  // all of standard output
    std::optional<Bytes> or_out = std::nullopt;  // what the output may be instead, where timing decides
  };
  testing::TestDisk disk(size, 1);
  const Bytes whole = disk.bytes(0, size);
  const Bytes part = disk.bytes(1000, 5000);
  const Bytes read_then_disc = testing::nbd_export_name_client(
      {nbd_request(0, 0, 1, 1000, 5000), nbd_request(0, 0, 2, 0, static_cast<std::uint32_t>(size)),
       nbd_request(0, 2, 3, 0, 0)});
  const Bytes negotiated = testing::nbd_export_name_server(size);
  const Bytes served = concat({negotiated, simple_reply(0, 1), part, simple_reply(0, 2), whole});
  const std::vector<Case> cases = {
      {"read, then disconnect", read_then_disc, {}, {}, 0, "", {open, "close", "end"}, served},
      {"the client leaves without disconnecting",
       testing::nbd_export_name_client({nbd_request(0, 0, 1, 1000, 5000)}),
       {},
       {},
       1,
       "quenlox: the nbd client left without disconnecting\n",
       {open, "close", "end"},
       negotiated,
       // The end of input ends the loop at once if it comes before the host's chunk; the reply is then lost.
       concat({negotiated, simple_reply(0, 1), part})},
      {"the client aborts the negotiation",
       testing::nbd_abort_client(),
       {},
       {},
       0,
       "",
       {open, "close", "end"},
       testing::nbd_abort_server()},
      {"the client lacks fixed newstyle",
       testing::be_bytes(0, 4),
       {},
       {},
       1,
       "quenlox: nbd: the client flags 0x0 lack NBD_FLAG_C_FIXED_NEWSTYLE\n",
       {open, "close", "end"},
       Bytes(negotiated.begin(), negotiated.begin() + 18)},  // the greeting alone
      {"the host fails a read",
       read_then_disc,
       {HostFault(FaultKind::ErrorRecord, testing::FaultSite::Read, 1)},
       {},
       1,
       "quenlox: data plane: read 1048576 bytes at offset 0: the host reported error 5: injected failure\n",
       {open},
       concat({negotiated, simple_reply(0, 1), part, simple_reply(5, 2)})},
      {"the close fails after a clean disconnect",
       read_then_disc,
       {HostFault(FaultKind::ErrorRecord, testing::FaultSite::Close, 0)},
       {},
       1,
       "quenlox: data plane: opcode 5: the host reported error 5: injected failure\n",
       {open, "close"},
       served},
      {"the close fails with a text that would steer the terminal",
       read_then_disc,
       {HostFault(FaultKind::ErrorRecord, testing::FaultSite::Close, 0).with_text("\x1b]0;t\x07\x1b[2J\rdone\b")},
       {},
       1,
       "quenlox: data plane: opcode 5: the host reported error 5: \\u{1b}]0;t\\u{7}\\u{1b}[2J\\rdone\\u{8}\n",
       {open, "close"},
       served},
      {"the logout fails",
       read_then_disc,
       {},
       {VimFault{"Logout", VimFaultKind::SoapFault, "not now", 500}},
       0,
       "quenlox: logout: Logout: the host answered: not now\n",
       {open, "close", "end"},
       served},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NfcHostConfig nfc_config;
    nfc_config.disk_size = size;
    nfc_config.faults = c.faults;
    VimHostConfig vim_config;
    vim_config.faults = c.vim_faults;
    E2eHosts hosts = E2eHosts::start(nfc_config, vim_config);
    auto result = serve(hosts.serve_args(hosts.pin()), c.input);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    if (!c.or_out || !same_output(result.out, *c.or_out)) {
      EXPECT_TRUE(same_output(result.out, c.out));
    }
    ASSERT_TRUE(hosts.nfc->wait_finished(1, std::chrono::seconds(10)));
    EXPECT_EQ(hosts.disk_events(), c.disk_events);
    EXPECT_EQ(hosts.vim_methods().back(), "Logout");
    EXPECT_TRUE(hosts.nfc->violations().empty());
    EXPECT_TRUE(hosts.vim->violations().empty());
  }
}

TEST(ServeDriver, SummaryCountsEveryByteServedAndOnlyAfterTheLoop) {
  const std::uint64_t size = 2 * mib;
  NfcHostConfig nfc_config;
  nfc_config.disk_size = size;
  E2eHosts hosts = E2eHosts::start(nfc_config);
  auto args = hosts.pin();
  args.push_back("--verbose");
  auto result = serve(hosts.serve_args(args),
                      testing::nbd_export_name_client({nbd_request(0, 0, 1, 0, 4096), nbd_request(0, 0, 2, mib, 100),
                                                       nbd_request(0, 2, 3, 0, 0)}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("\nsummary: bytes served 4196, wire bytes "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(", host reads 2, elapsed "), std::string::npos) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
  EXPECT_EQ(result.err.find("quenlox:"), std::string::npos) << result.err;

  auto aborted = serve(hosts.serve_args(args), testing::nbd_abort_client());
  EXPECT_EQ(aborted.status, 0);
  EXPECT_EQ(aborted.err.find("summary:"), std::string::npos) << aborted.err;
}

// Waits until the test hosts show `seen` (polled, since the run goes on in its own process).
bool eventually(const std::function<bool()>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!seen()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

RunningProcess serve_running(const std::vector<std::string>& args, const Bytes& input) {
  ProcessOptions options;
  options.env["QUENLOX_PASSWORD"] = "secret";
  options.input = text(input);
  return RunningProcess(args, options);
}

E2eHosts hosts_with_vim_fault(const VimFault& fault) {
  VimHostConfig vim_config;
  vim_config.faults = {fault};
  return E2eHosts::start({}, vim_config);
}

RunningProcess serve_running(const E2eHosts& hosts, const Bytes& input) {
  return serve_running(hosts.serve_args(hosts.pin()), input);
}

// A signal while serving stops the run: nothing more reaches the client, the session is logged out, and the last
// line names the signal. Whatever the run waits on when it comes cannot hold the logout back: a host that does not
// answer a read, a client that stalls in the negotiation, or one that does not take a large reply (its standard
// input and output being pipes, which no shutdown cuts).
TEST(ServeSignals, FirstSignalLogsOutAndNamesTheSignal) {
  const std::uint64_t size = 32 * mib;
  enum class Wait { Requests, HostRead, Negotiation, ClientTakingReply };
  struct Case {
    int signal;
    std::string name;
    Wait wait;  // what the run waits on when the signal comes
  };
  const Case cases[] = {{SIGTERM, "SIGTERM", Wait::Requests},
                        {SIGHUP, "SIGHUP", Wait::Requests},
                        {SIGINT, "SIGINT", Wait::HostRead},
                        {SIGTERM, "SIGTERM", Wait::Negotiation},
                        {SIGTERM, "SIGTERM", Wait::ClientTakingReply}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(c.wait)));
    NfcHostConfig nfc_config;
    nfc_config.disk_size = size;
    if (c.wait == Wait::HostRead) nfc_config.faults = {HostFault(FaultKind::Silent, testing::FaultSite::Read, 0)};
    E2eHosts hosts = E2eHosts::start(nfc_config);
    const Bytes negotiated = testing::nbd_export_name_server(size);
    Bytes input = testing::nbd_export_name_client({});
    Bytes seen = negotiated;  // the output that shows the run waiting
    if (c.wait == Wait::HostRead) input = testing::nbd_export_name_client({nbd_request(0, 0, 1, 0, 4096)});
    if (c.wait == Wait::ClientTakingReply) {
      input = testing::nbd_export_name_client({nbd_request(0, 0, 1, 0, static_cast<std::uint32_t>(size))});
    }
    if (c.wait == Wait::Negotiation) {
      input = testing::be_bytes(3, 4);  // the client flags, then nothing
      seen.resize(18);                  // the greeting
    }
    RunningProcess run = serve_running(hosts, input);
    ASSERT_TRUE(run.wait_for_output(seen.size(), std::chrono::seconds(10)));
    if (c.wait == Wait::HostRead || c.wait == Wait::ClientTakingReply) {
      ASSERT_TRUE(eventually([&] {
        auto events = hosts.nfc->events();
        return std::any_of(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("read "); });
      }));
    }
    // Long enough for the reply to fill the pipe and the run to block on it.
    if (c.wait == Wait::ClientTakingReply) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.signal(c.signal);
    // Well within the data socket's time-out of 60 seconds, which a stalled read would otherwise wait out.
    auto result = run.wait(std::chrono::seconds(10), c.wait != Wait::ClientTakingReply);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 1);
    EXPECT_EQ(result->err, "quenlox: interrupted by " + c.name + "\n");
    if (c.wait == Wait::ClientTakingReply) {
      EXPECT_TRUE(std::string_view(result->out).starts_with(text(negotiated)));
      EXPECT_LT(result->out.size(), size);
    } else {
      EXPECT_TRUE(same_output(result->out, seen));
    }
    EXPECT_EQ(hosts.vim_methods().back(), "Logout");
    EXPECT_TRUE(hosts.vim->violations().empty());
  }
}

// Whether any event of the NFC test host begins with `start`.
bool nfc_saw(const E2eHosts& hosts, std::string_view start) {
  auto events = hosts.nfc->events();
  return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(start); });
}

bool vim_saw(const E2eHosts& hosts, const std::string& method) {
  auto methods = hosts.vim_methods();
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

struct StoppedRun {
  ProcessResult result;
  double seconds;  // from the signal to the end
};

// Sends the signal and waits for the run's end, printing how long it took after `what`; nothing when it still runs
// 10 s after the signal.
std::optional<StoppedRun> stop_run(RunningProcess& run, int signal, const std::string& what) {
  const auto signalled = std::chrono::steady_clock::now();
  run.signal(signal);
  auto result = run.wait(std::chrono::seconds(10));
  if (!result) return std::nullopt;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  std::cout << what << ": ended " << seconds << " s after the signal\n";
  return StoppedRun{std::move(*result), seconds};
}

// The run ended by the stop before serving: the one line naming the signal, nothing served, the calls that the
// vim25 endpoint saw in all, and no breach of its protocol.
void expect_stopped_before_serving(const ProcessResult& result, const std::string& signal_name, const E2eHosts& hosts,
                                   const std::vector<std::string>& methods) {
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "quenlox: interrupted by " + signal_name + "\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(hosts.vim_methods(), methods);
  EXPECT_TRUE(hosts.vim->violations().empty());
}

// A host that stalls before the disk is served holds no stop back: each of its waits is cut, the session (when
// there is one) is logged out on a connection of its own, and the run ends within a few seconds.
TEST(ServeSignals, AStopCutsEveryWaitOnTheHostBeforeServing) {
  struct Case {
    std::string stall;
    std::function<void(NfcHostConfig&, VimHostConfig&)> set_up;
    std::function<bool(const E2eHosts&)> stalled;  // the run waits at the stall
    std::vector<std::string> methods;              // what the vim25 endpoint sees in all
  };
  const std::vector<std::string> ticket = {"RetrieveServiceContent", "Login", "RetrieveInternalContent",
                                           "NfcGetVmFiles", "Logout"};
  const Case cases[] = {
      {"management handshake", [](NfcHostConfig&, VimHostConfig& vim) { vim.silent_handshake = true; },
       [](const E2eHosts& hosts) { return hosts.vim->connections_open() > 0 && hosts.vim->requests().empty(); }, {}},
      {"Login", [](NfcHostConfig&, VimHostConfig& vim) { vim.faults = {{"Login", VimFaultKind::Silent}}; },
       [](const E2eHosts& hosts) { return vim_saw(hosts, "Login"); }, {"RetrieveServiceContent", "Login"}},
      {"RetrieveInternalContent",
       [](NfcHostConfig&, VimHostConfig& vim) { vim.faults = {{"RetrieveInternalContent", VimFaultKind::Silent}}; },
       [](const E2eHosts& hosts) { return vim_saw(hosts, "RetrieveInternalContent"); },
       {"RetrieveServiceContent", "Login", "RetrieveInternalContent", "Logout"}},
      {"NfcGetVmFiles",
       [](NfcHostConfig&, VimHostConfig& vim) { vim.faults = {{"NfcGetVmFiles", VimFaultKind::Silent}}; },
       [](const E2eHosts& hosts) { return vim_saw(hosts, "NfcGetVmFiles"); }, ticket},
      {"greeting",
       [](NfcHostConfig& nfc, VimHostConfig&) { nfc.faults = {HostFault(FaultKind::Silent, FaultSite::Greeting, 0)}; },
       [](const E2eHosts& hosts) { return nfc_saw(hosts, "fault: silent"); }, ticket},
      {"second TLS handshake",
       [](NfcHostConfig& nfc, VimHostConfig&) { nfc.faults = {HostFault(FaultKind::Silent, FaultSite::Tls, 1)}; },
       [](const E2eHosts& hosts) { return nfc_saw(hosts, "fault: tls second silent"); }, ticket},
      {"disk open",
       [](NfcHostConfig& nfc, VimHostConfig&) { nfc.faults = {HostFault(FaultKind::Silent, FaultSite::Open, 0)}; },
       [](const E2eHosts& hosts) { return nfc_saw(hosts, "fault: silent"); }, ticket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall);
    NfcHostConfig nfc_config;
    VimHostConfig vim_config;
    c.set_up(nfc_config, vim_config);
    E2eHosts hosts = E2eHosts::start(nfc_config, vim_config);
    RunningProcess run = serve_running(hosts, testing::nbd_export_name_client({}));
    ASSERT_TRUE(eventually([&] { return c.stalled(hosts); }));
    // The connection is there, but not what the run then waits on: the handshake is given time to begin.
    if (c.stall == "management handshake") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = stop_run(run, SIGTERM, c.stall);
    ASSERT_TRUE(stopped.has_value()) << "still running 10 s after the signal";
    expect_stopped_before_serving(stopped->result, "SIGTERM", hosts, c.methods);
  }
}

// A Login request that has gone out may have made a session on the host, which only its answer names: a stop then
// still reads that answer for a while and logs the session out, and a host that never answers holds the stop back
// only that while.
TEST(ServeSignals, AStopAfterTheLoginWentOutLogsOutTheSessionItsAnswerNames) {
  struct Case {
    std::string name;
    VimFault login;
    std::vector<std::string> methods;  // what the vim25 endpoint sees in all
  };
  const Case cases[] = {
      {"answered 1.5 s late", {"Login", VimFaultKind::Late, "", 200, std::chrono::milliseconds(1500)},
       {"RetrieveServiceContent", "Login", "Logout"}},
      {"never answered", {"Login", VimFaultKind::Silent}, {"RetrieveServiceContent", "Login"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    E2eHosts hosts = hosts_with_vim_fault(c.login);
    RunningProcess run = serve_running(hosts, testing::nbd_export_name_client({}));
    ASSERT_TRUE(eventually([&] { return vim_saw(hosts, "Login"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = stop_run(run, SIGTERM, c.name);
    ASSERT_TRUE(stopped.has_value()) << "still running 10 s after the signal";
    EXPECT_LT(stopped->seconds, 5.0);
    expect_stopped_before_serving(stopped->result, "SIGTERM", hosts, c.methods);
    if (c.login.kind == VimFaultKind::Late) {
      EXPECT_EQ(hosts.vim->active_sessions(), 0u);
    }
  }
}

// A stop gives the Logout, the one it makes or one already under way, 10 seconds from the stop: a host that never
// answers it holds the run no longer. Without a stop, a Logout answered late is waited for.
TEST(ServeSignals, AStopGivesTheLogoutTenSeconds) {
  enum class Stop { None, WhileServing, DuringTheOrderlyLogout };
  struct Case {
    std::string name;
    Stop stop;
    VimFault logout;
  };
  const Case cases[] = {
      {"a stop while serving, the Logout never answered", Stop::WhileServing, {"Logout", VimFaultKind::Silent}},
      {"a stop during the orderly end's Logout, never answered", Stop::DuringTheOrderlyLogout,
       {"Logout", VimFaultKind::Silent}},
      {"no stop, the Logout answered 1.5 s late", Stop::None,
       {"Logout", VimFaultKind::Late, "", 200, std::chrono::milliseconds(1500)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VimHostConfig vim_config;
    vim_config.faults = {c.logout};
    E2eHosts hosts = E2eHosts::start({}, vim_config);
    const bool disconnects = c.stop != Stop::WhileServing;
    RunningProcess run = serve_running(hosts, disconnects ? testing::nbd_export_name_client({nbd_request(0, 2, 1, 0, 0)})
                                                          : testing::nbd_export_name_client({}));
    ASSERT_TRUE(run.wait_for_output(testing::nbd_export_name_server(0).size(), std::chrono::seconds(10)));
    if (c.stop == Stop::DuringTheOrderlyLogout) {
      ASSERT_TRUE(eventually([&] { return vim_saw(hosts, "Logout"); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto from = std::chrono::steady_clock::now();
    if (c.stop != Stop::None) run.signal(SIGTERM);
    // Long enough to see a Logout that waits out the 60-second read time-out.
    auto result = run.wait(std::chrono::seconds(75));
    ASSERT_TRUE(result.has_value()) << "still running 75 s on";
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    std::cout << c.name << ": ended " << took << " s after " << (c.stop == Stop::None ? "the negotiation" : "the signal")
              << "\n";
    EXPECT_EQ(hosts.vim_methods().back(), "Logout");
    EXPECT_TRUE(hosts.vim->violations().empty());
    if (c.stop == Stop::None) {
      EXPECT_GT(took, 1.4);
      EXPECT_EQ(result->status, 0);
      EXPECT_EQ(result->err, "");
      continue;
    }
    // Given its time, no less and no more.
    EXPECT_GT(took, 9.5);
    EXPECT_LT(took, 10.5);
    EXPECT_EQ(result->status, 1);
    // The Logout that got no answer is named before the last line.
    EXPECT_TRUE(result->err.starts_with("quenlox: logout: Logout: ")) << result->err;
    EXPECT_TRUE(result->err.ends_with("\nquenlox: interrupted by SIGTERM\n")) << result->err;
    EXPECT_EQ(std::count(result->err.begin(), result->err.end(), '\n'), 2) << result->err;
  }
}

// A stop during a name lookup that the resolver never answers, of the management host or of the ticket's data host,
// ends the run at once; the session, when there is one, is logged out. The resolver's one name server reads every
// query and answers none, in a mount namespace of the run's own.
TEST(ServeSignals, AStopCutsANameLookup) {
  auto server = testing::SilentNameServer::start();
  if (!server) GTEST_SKIP() << server.error();
  auto usable = testing::run_process((*server)->in_namespace({"/bin/true"}));
  if (usable.status != 0) GTEST_SKIP() << "no private resolv.conf: " << usable.err;
  struct Case {
    std::string lookup;
    bool data_host;  // the name is the ticket's host, not the management host
    std::vector<std::string> methods;
  };
  const Case cases[] = {
      {"management host", false, {}},
      {"data host", true, {"RetrieveServiceContent", "Login", "RetrieveInternalContent", "NfcGetVmFiles", "Logout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookup);
    // A query of the case before (its second address family, say) may still be waiting, and would pass for this one.
    (*server)->take_queries();
    VimHostConfig vim_config;
    if (c.data_host) vim_config.ticket.host = "esx.quenlox.test";
    E2eHosts hosts = E2eHosts::start({}, vim_config);
    std::vector<std::string> args = hosts.serve_args(hosts.pin());
    if (!c.data_host) args[3] = "vcenter.quenlox.test:" + std::to_string(hosts.vim->port());
    ProcessOptions options;
    options.env["QUENLOX_PASSWORD"] = "secret";
    options.input = text(testing::nbd_export_name_client({}));
    RunningProcess run((*server)->in_namespace(args), options);
    ASSERT_GT((*server)->take_queries(std::chrono::seconds(10)), 0u) << "no lookup reached the name server";
    // The signal comes well into the lookup.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto stopped = stop_run(run, SIGINT, c.lookup);
    ASSERT_TRUE(stopped.has_value()) << "still running 10 s after the signal";
    EXPECT_LT(stopped->seconds, 2.0);
    expect_stopped_before_serving(stopped->result, "SIGINT", hosts, c.methods);
  }
}

// A host that answers a call with a trailer without end, sent as fast as it goes, cannot keep the run reading: the
// answer fails once the trailer has more lines than a head may have, and the run ends by itself.
TEST(ServeFlood, AnEndlessTrailerEndsTheRunByItself) {
  struct Case {
    std::string method;
    std::vector<std::string> methods;  // what the vim25 endpoint sees in all
  };
  const Case cases[] = {
      {"Login", {"RetrieveServiceContent", "Login", "Logout"}},
      {"RetrieveInternalContent", {"RetrieveServiceContent", "Login", "RetrieveInternalContent", "Logout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    VimHostConfig vim_config;
    vim_config.faults = {{c.method, VimFaultKind::EndlessTrailer}};
    E2eHosts hosts = E2eHosts::start({}, vim_config);
    const auto started = std::chrono::steady_clock::now();
    RunningProcess run = serve_running(hosts, testing::nbd_export_name_client({}));
    auto result = run.wait(std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value()) << "still running 10 s after the start";
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << c.method << ": ended " << took << " s after the start\n";
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(result->status, 1);
    EXPECT_EQ(result->err, "quenlox: management plane: " + c.method + ": malformed response: too many headers\n");
    EXPECT_EQ(result->out, "");
    EXPECT_EQ(hosts.vim_methods(), c.methods);
    EXPECT_EQ(hosts.vim->active_sessions(), 0u);
    EXPECT_TRUE(hosts.vim->violations().empty());
  }
}

// A data host that puts a little less than 1 MiB of session tickets before every byte of a reply, each byte in a TLS
// record of its own, cannot keep the run reading one byte at a time: the data session fails once the tickets pass
// what a session takes in all, and the run ends by itself, logged out.
TEST(ServeFlood, SessionTicketsBeforeEveryByteEndTheRunByItself) {
  NfcHostConfig nfc_config;
  nfc_config.faults = {HostFault(FaultKind::TicketFlood, FaultSite::Read, 0)};
  E2eHosts hosts = E2eHosts::start(nfc_config);
  const auto started = std::chrono::steady_clock::now();
  RunningProcess run = serve_running(hosts, testing::nbd_export_name_client({nbd_request(0, 0, 1, 0, 4096)}));
  auto result = run.wait(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value()) << "still running 10 s after the start";
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "ended " << took << " s after the start\n";
  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(result->err,
            "quenlox: data plane: record: the host sent more than 1048576 bytes of TLS handshake messages after the "
            "handshake\n");
  EXPECT_TRUE(same_output(result->out, concat({testing::nbd_export_name_server(nfc_config.disk_size),
                                               simple_reply(5, 1)})));
  ASSERT_TRUE(hosts.nfc->wait_finished(1, std::chrono::seconds(10)));
  EXPECT_TRUE(nfc_saw(hosts, "fault: session tickets before every byte"));
  EXPECT_EQ(hosts.vim_methods().back(), "Logout");
  EXPECT_TRUE(hosts.nfc->violations().empty());
  EXPECT_TRUE(hosts.vim->violations().empty());
}

// A stop while an answer is awaited that turns into a trailer without end: the answer to a Login, which a stop still
// reads a while, fails by the trailer's bound instead of holding the stop out for that while; any other call is cut
// at once, and the session logged out.
TEST(ServeSignals, AStopHoldsAgainstAnEndlessTrailer) {
  struct Case {
    std::string method;
    double within;                     // seconds from the signal to the end
    std::vector<std::string> methods;  // what the vim25 endpoint sees in all
  };
  const Case cases[] = {
      {"Login", 3.0, {"RetrieveServiceContent", "Login", "Logout"}},
      {"RetrieveInternalContent", 2.0, {"RetrieveServiceContent", "Login", "RetrieveInternalContent", "Logout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    VimHostConfig vim_config;
    // The flood begins after the signal: one that began before it would end the run first.
    vim_config.faults = {{c.method, VimFaultKind::EndlessTrailer, "", 200, std::chrono::milliseconds(1000)}};
    E2eHosts hosts = E2eHosts::start({}, vim_config);
    RunningProcess run = serve_running(hosts, testing::nbd_export_name_client({}));
    ASSERT_TRUE(eventually([&] { return vim_saw(hosts, c.method); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = stop_run(run, SIGTERM, c.method);
    ASSERT_TRUE(stopped.has_value()) << "still running 10 s after the signal";
    EXPECT_LT(stopped->seconds, c.within);
    expect_stopped_before_serving(stopped->result, "SIGTERM", hosts, c.methods);
    EXPECT_EQ(hosts.vim->active_sessions(), 0u);
  }
}

// Once a Login answer's head has come with status 200 and a session cookie, the host has made that session, whatever
// becomes of the rest of the answer: the run fails as the Login did (or by the stop) and logs the session out first.
// A head without a cookie, or with an error status, names no session to log out.
TEST(ServeDriver, ALoginWhoseAnswerNamedASessionThenFailedLogsItOut) {
  struct Case {
    std::string name;
    VimFault login;
    bool stop;  // a SIGTERM once the answer has stalled
    std::string err;
    bool logged_out;
  };
  const std::string login_failed = "quenlox: management plane: Login: ";
  const std::string closed = "the host closed the connection before the response was complete\n";
  const std::string too_large = "the response body exceeds 1048576 bytes\n";
  const std::string cut_body = "Content-Length: 100\r\n\r\n<soapenv:Envelope";
  const Case cases[] = {
      {"a trailer without end", {"Login", VimFaultKind::EndlessTrailer}, false,
       login_failed + "malformed response: too many headers\n", true},
      {"a body over its bound", {"Login", VimFaultKind::HeadThenEnd, "Content-Length: 1048577\r\n\r\n"}, false,
       login_failed + too_large, true},
      {"chunks over the body's bound",
       {"Login", VimFaultKind::HeadThenEnd, "Transfer-Encoding: chunked\r\n\r\n100001\r\n"}, false,
       login_failed + too_large, true},
      {"a malformed chunk size", {"Login", VimFaultKind::HeadThenEnd, "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
       false, login_failed + "malformed response: chunk size\n", true},
      {"the connection ending inside the body", {"Login", VimFaultKind::HeadThenEnd, cut_body}, false,
       login_failed + closed, true},
      {"a stall inside the body, then a stop", {"Login", VimFaultKind::HeadThenSilence, cut_body}, true,
       "quenlox: interrupted by SIGTERM\n", true},
      {"a stall inside the chunks, then a stop",
       {"Login", VimFaultKind::HeadThenSilence, "Transfer-Encoding: chunked\r\n\r\n10\r\n<soapenv:"}, true,
       "quenlox: interrupted by SIGTERM\n", true},
      {"a head without a cookie",
       {"Login", VimFaultKind::RawReply, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}, false,
       login_failed + closed, false},
      {"an error status with a cookie",
       {"Login", VimFaultKind::RawReply,
        "HTTP/1.1 503 Service Unavailable\r\nSet-Cookie: vmware_soap_session=\"52\"\r\nContent-Length: 10\r\n\r\n"
        "short"},
       false, login_failed + closed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    E2eHosts hosts = hosts_with_vim_fault(c.login);
    RunningProcess run = serve_running(hosts, testing::nbd_export_name_client({}));
    std::optional<ProcessResult> result;
    if (c.stop) {
      ASSERT_TRUE(eventually([&] { return vim_saw(hosts, "Login"); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto stopped = stop_run(run, SIGTERM, c.name);
      ASSERT_TRUE(stopped.has_value()) << "still running 10 s after the signal";
      // The answer's 3 s from the stop, then the Logout, answered at once.
      EXPECT_LT(stopped->seconds, 5.0);
      result = std::move(stopped->result);
    } else {
      result = run.wait(std::chrono::seconds(10));
      ASSERT_TRUE(result.has_value()) << "still running 10 s after the start";
    }
    EXPECT_EQ(result->status, 1);
    EXPECT_EQ(result->err, c.err);
    EXPECT_EQ(result->out, "");
    std::vector<std::string> methods = {"RetrieveServiceContent", "Login"};
    if (c.logged_out) methods.push_back("Logout");
    EXPECT_EQ(hosts.vim_methods(), methods);
    // The Logout carried the cookie of the session the Login made: the host holds none, and saw no stale cookie.
    if (c.logged_out) {
      EXPECT_EQ(hosts.vim->active_sessions(), 0u);
    }
    EXPECT_TRUE(hosts.vim->violations().empty());
  }
}

// Signals that arrive together (a terminal's Ctrl-C to a process group, a parent that forwards it) are one stop.
TEST(ServeSignals, SignalsTogetherAreOneStop) {
  E2eHosts hosts = E2eHosts::start();
  RunningProcess run = serve_running(hosts, testing::nbd_export_name_client({}));
  ASSERT_TRUE(run.wait_for_output(testing::nbd_export_name_server(0).size(), std::chrono::seconds(10)));
  run.signal(SIGINT);
  run.signal(SIGTERM);
  auto result = run.wait(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(result->err, "quenlox: interrupted by SIGINT\n");
  EXPECT_EQ(hosts.vim_methods().back(), "Logout");
}

// A stop lets the orderly end and the logout run; a second signal more than a second after the first ends the
// process at once, whatever the run waits on.
TEST(ServeSignals, OrderlyEndGoesOnAndALaterSignalKills) {
  struct Case {
    std::string stall;
    NfcHostConfig nfc;
    VimHostConfig vim;
    std::string last_method;  // the last call the vim25 endpoint sees
  };
  Case cases[] = {{"close", {}, {}, "NfcGetVmFiles"}, {"Logout", {}, {}, "Logout"}};
  cases[0].nfc.faults = {HostFault(FaultKind::Silent, FaultSite::Close, 0)};
  cases[1].vim.faults = {{"Logout", VimFaultKind::Silent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall);
    E2eHosts hosts = E2eHosts::start(c.nfc, c.vim);
    // A disconnect at once after the negotiation for the close; no request at all for the logout.
    const bool at_close = c.stall == "close";
    RunningProcess run = serve_running(
        hosts, at_close ? testing::nbd_export_name_client({nbd_request(0, 2, 1, 0, 0)}) : testing::nbd_export_name_client({}));
    if (at_close) {
      ASSERT_TRUE(eventually([&] {
        auto events = hosts.disk_events();
        return std::find(events.begin(), events.end(), "close") != events.end();
      }));
    } else {
      ASSERT_TRUE(run.wait_for_output(testing::nbd_export_name_server(0).size(), std::chrono::seconds(10)));
    }
    run.signal(SIGTERM);
    if (!at_close) {
      ASSERT_TRUE(eventually([&] { return vim_saw(hosts, "Logout"); }));
    }
    EXPECT_FALSE(run.wait(std::chrono::milliseconds(1500)).has_value()) << "the " << c.stall << " was not let finish";
    const auto signalled = std::chrono::steady_clock::now();
    run.signal(SIGTERM);
    auto result = run.wait(std::chrono::seconds(5));
    ASSERT_TRUE(result.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
    EXPECT_EQ(result->status, 128 + SIGTERM);
    EXPECT_EQ(hosts.vim_methods().back(), c.last_method);
  }
}

// A stop during the data plane's end, which the host never answers, lets it go on 3 seconds from the stop and no
// longer: the close, the end of the session after it, or the end after a failed open. The session is logged out,
// and the last line names the signal.
TEST(ServeSignals, AStopGivesTheDataPlanesEndThreeSeconds) {
  const std::string open = "open path=[datastore1] vm-1/vm-1.vmdk";
  const std::string other = "[datastore1] other/other.vmdk";
  struct Case {
    std::string stall;
    FaultSite site;          // the request the host never answers
    bool opens;              // the disk opens; else its path is refused
    std::string err_before;  // the lines of standard error before the last
    std::vector<std::string> disk_events;
  };
  const Case cases[] = {
      {"the close", FaultSite::Close, true, "", {open, "close"}},
      {"the end after the close", FaultSite::End, true, "", {open, "close", "end"}},
      // After a failed open, an end that fails is named, a cut one too.
      {"the end after a failed open",
       FaultSite::End,
       false,
       "quenlox: end: record: Operation canceled (os error 125)\n",
       {"open path=" + other, "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall);
    NfcHostConfig nfc_config;
    nfc_config.faults = {HostFault(FaultKind::Silent, c.site, 0)};
    nfc_config.io_timeout = std::chrono::seconds(150);  // the host outwaits the client
    E2eHosts hosts = E2eHosts::start(nfc_config);
    std::vector<std::string> args = hosts.serve_args(hosts.pin());
    if (!c.opens) args[9] = other;
    RunningProcess run = serve_running(args, testing::nbd_export_name_client({nbd_request(0, 2, 1, 0, 0)}));
    ASSERT_TRUE(eventually([&] { return nfc_saw(hosts, "fault: silent"); }));
    // Well into the wait for the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = stop_run(run, SIGTERM, c.stall);
    ASSERT_TRUE(stopped.has_value()) << "still running 10 s after the signal";
    EXPECT_GT(stopped->seconds, 2.5);
    EXPECT_LT(stopped->seconds, 4.0);
    EXPECT_EQ(stopped->result.status, 1);
    EXPECT_EQ(stopped->result.err, c.err_before + "quenlox: interrupted by SIGTERM\n");
    EXPECT_EQ(stopped->result.out, c.opens ? text(testing::nbd_export_name_server(nfc_config.disk_size)) : "");
    EXPECT_EQ(hosts.disk_events(), c.disk_events);
    EXPECT_EQ(hosts.vim_methods().back(), "Logout");
    EXPECT_TRUE(hosts.vim->violations().empty());
  }
}

// A text as one word for the shell.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string read_text_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The README's setup: socat hands a Unix socket to serve through a small script, and a libnbd client reads the
// disk. Ctrl-C in socat's terminal (SIGINT to its whole process group, quenlox among it) still logs the session out,
// though socat answers it, and quenlox's own end of the channel, with a SIGTERM to quenlox and its own exit.
TEST(ServeUnderSocat, CtrlCToTheProcessGroupLogsOut) {
  for (const std::string exec_options : {"", ",pipes"}) {
    SCOPED_TRACE("EXEC options: " + exec_options);
    NfcHostConfig nfc_config;
    nfc_config.disk_size = 64 * mib;
    E2eHosts hosts = E2eHosts::start(nfc_config);
    TempDir dir;
    const std::string socket_path = dir.path() + "/disk.sock";
    const std::string err_path = dir.path() + "/serve.err";
    std::string script_text = "#!/bin/sh\nexec";
    for (const std::string& arg : hosts.serve_args(hosts.pin())) {
      script_text += ' ';
      script_text += shell_quoted(arg);
    }
    script_text += " 2>";
    script_text += shell_quoted(err_path);
    script_text += '\n';
    const std::string script = dir.write("serve-disk", script_text);
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);

    ProcessOptions socat_options;
    socat_options.env["QUENLOX_PASSWORD"] = "secret";
    socat_options.process_group = true;
    RunningProcess socat({"/usr/bin/socat", "-t", "30", "UNIX-LISTEN:" + socket_path, "EXEC:" + script + exec_options},
                         socat_options);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket_path); }));
    const std::string client_code =
        "import nbd, sys\n"
        "h = nbd.NBD()\n"
        "h.connect_uri('nbd+unix:///?socket=' + sys.argv[1])\n"
        "print('connected', flush=True)\n"
        "offset = 0\n"
        "while True:\n"
        "    h.pread(1 << 20, offset)\n"
        "    offset = (offset + (1 << 20)) % h.get_size()\n";
    RunningProcess client({"/usr/bin/python3", "-c", client_code, socket_path});
    ASSERT_TRUE(client.wait_for_output(10, std::chrono::seconds(10))) << client.out();
    ASSERT_TRUE(eventually([&] { return nfc_saw(hosts, "read "); }));

    socat.signal_group(SIGINT);
    ASSERT_TRUE(socat.wait(std::chrono::seconds(10)).has_value());
    ASSERT_TRUE(eventually([&] { return read_text_file(err_path).ends_with("\n"); })) << read_text_file(err_path);
    EXPECT_EQ(read_text_file(err_path), "quenlox: interrupted by SIGINT\n");
    EXPECT_EQ(hosts.vim_methods().back(), "Logout");
    EXPECT_TRUE(hosts.vim->violations().empty());
  }
}

// An outside signal that the run does not watch (SIGURG, which a debugger or a job control tool may send) neither
// stops it nor stretches the 60-second time-out of a host read: the read fails on time.
TEST(ServeTimeouts, OutsideSignalsDoNotStretchAHostReadsTimeOut) {
  NfcHostConfig nfc_config;
  nfc_config.faults = {HostFault(FaultKind::Silent, FaultSite::Read, 0)};
  nfc_config.io_timeout = std::chrono::seconds(150);  // the host outwaits the client
  E2eHosts hosts = E2eHosts::start(nfc_config);
  RunningProcess run = serve_running(hosts, testing::nbd_export_name_client({nbd_request(0, 0, 1, 0, 4096)}));
  ASSERT_TRUE(eventually([&] { return nfc_saw(hosts, "read "); }));
  const auto asked = std::chrono::steady_clock::now();
  std::optional<ProcessResult> result;
  while (!(result = run.wait(std::chrono::milliseconds(500)))) {
    run.signal(SIGURG);
    ASSERT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(120)) << "the read never timed out";
  }
  const auto took = std::chrono::steady_clock::now() - asked;
  std::cout << "the host read failed " << std::chrono::duration<double>(took).count() << " s after it was sent\n";
  EXPECT_GT(took, std::chrono::seconds(55));
  EXPECT_LT(took, std::chrono::seconds(90));
  EXPECT_EQ(result->status, 1);
  EXPECT_TRUE(result->err.ends_with(": timed out\n")) << result->err;
}

// A Login answer that names its session in its head and then stalls fails at the read time-out, and the session it
// named is still logged out.
TEST(ServeTimeouts, ALoginAnswerStalledPastItsTimeOutStillLogsOut) {
  VimHostConfig vim_config;
  vim_config.faults = {{"Login", VimFaultKind::HeadThenSilence, "Content-Length: 100\r\n\r\n<soapenv:Envelope"}};
  vim_config.io_timeout = std::chrono::seconds(150);  // the host outwaits the client
  E2eHosts hosts = E2eHosts::start({}, vim_config);
  RunningProcess run = serve_running(hosts, testing::nbd_export_name_client({}));
  auto result = run.wait(std::chrono::seconds(90));
  ASSERT_TRUE(result.has_value()) << "still running 90 s after the start";
  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(result->err, "quenlox: management plane: Login: timed out\n");
  EXPECT_EQ(hosts.vim_methods(), (std::vector<std::string>{"RetrieveServiceContent", "Login", "Logout"}));
  EXPECT_EQ(hosts.vim->active_sessions(), 0u);
  EXPECT_TRUE(hosts.vim->violations().empty());
}

}  // namespace
}  // namespace quenlox
