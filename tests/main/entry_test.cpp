/*
 * Runs the built binary as a child process and checks its exit status, standard output and
 * standard error for help, version, usage errors and how messages are written. Help and version
 * exit 0 with nothing on standard error. Usage errors exit 2, with the message behind "quenlox: "
 * and a hint to try --help. The process helper sets the environment, can close standard output or
 * drop its reader, and can make standard error a packet socket that records each write.
 */
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace quenlox {
namespace {

using testing::ProcessOptions;
using testing::quenlox_binary;
using testing::run_process;

// Prepends the binary path. try_emplace adds a nullopt entry for QUENLOX_PASSWORD only when the
// caller gave none, and leaves a given value in place.
testing::ProcessResult run(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), quenlox_binary());
  options.env.try_emplace("QUENLOX_PASSWORD", std::nullopt);
  return run_process(args, options);
}

// The serve command line with all four required options; tests append to a copy of it.
const std::vector<std::string> required = {"serve", "--host", "h", "--user", "u", "--vm-id", "v", "--disk", "d"};

TEST(Entry, NoArgumentsIsTheRootHelpAsAUsageError) {
  auto result = run({});
  auto help = run({"-h"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  // With no arguments, the root help goes to standard error behind the tool name, with status 2.
  // The help ends in a newline and one more is added, so the message ends in a blank line.
  EXPECT_EQ(result.err, "quenlox: " + help.out + "\n");
  EXPECT_TRUE(result.err.ends_with("\n\n"));
  EXPECT_TRUE(help.out.starts_with("Reads VMware virtual disks over NFC\n"));
}

TEST(Entry, HelpGoesToStandardOutputWithoutAPassword) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"help", "serve"}, {"serve", "--help"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 0) << args.front();
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(result.out.empty());
  }
  // `help` alone is the root's --help, and `help NAME` that command's --help.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> same = {
      {{"help"}, {"--help"}},
      {{"help", "serve"}, {"serve", "--help"}},
      {{"help", "fingerprint"}, {"fingerprint", "--help"}},
  };
  for (const auto& [asked, direct] : same) EXPECT_EQ(run(asked).out, run(direct).out) << asked.back();
}

TEST(Entry, Version) {
  auto result = run({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "quenlox 0.2.0\n");
  EXPECT_EQ(result.err, "");

  ProcessOptions gone;
  gone.stdout_reader_gone = true;
  // With the reader of standard output gone, the version cannot be written: the run exits 1 and
  // still writes nothing to standard error.
  auto broken = run({"--version"}, gone);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "");
}

TEST(Entry, AClosedStandardOutputIsOpenedOnDevNull) {
  ProcessOptions closed;
  closed.stdout_closed = true;
  auto result = run({"--version"}, closed);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

TEST(Entry, UsageErrorsAreWrittenBehindTheToolName) {
  auto args = required;
  args.insert(args.end(), {"--depth", "0"});
  auto depth = run(args);
  EXPECT_EQ(depth.status, 2);
  EXPECT_EQ(depth.out, "");
  EXPECT_EQ(depth.err,
            "quenlox: invalid value '0' for '--depth <DEPTH>': 0 is not in 1..=32\n\n"
            "For more information, try '--help'.\n\n");

  const std::string pin = "sha256:" + std::string(64, 'a');
  const std::vector<std::string> tail = {"--host", "h", "--user", "u", "--vm-id", "v", "--disk", "d"};
  std::vector<std::string> pin_first = {"serve", "--thumbprint", pin, "--ca-file", "ca.pem"};
  std::vector<std::string> ca_first = {"serve", "--ca-file", "ca.pem", "--thumbprint", pin};
  pin_first.insert(pin_first.end(), tail.begin(), tail.end());
  ca_first.insert(ca_first.end(), tail.begin(), tail.end());
  // Both orders of the two options must give the same conflict message.
  for (const auto& both : {pin_first, ca_first}) {
    auto result = run(both);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "quenlox: --thumbprint excludes --ca-file\n\nFor more information, try '--help'.\n\n");
  }

  auto no_disk = run({"serve", "--host", "h", "--user", "u", "--vm-id", "v"});
  EXPECT_EQ(no_disk.status, 2);
  EXPECT_EQ(no_disk.err, "quenlox: --disk is required\n\nFor more information, try '--help'.\n\n");
}

// Standard error is a packet socket here, so each write arrives on its own: a message of several lines is one.
TEST(Entry, EachMessageLeavesInOneWrite) {
  ProcessOptions packets;
  packets.stderr_packets = true;
  auto bad_depth = required;
  bad_depth.insert(bad_depth.end(), {"--depth", "0"});
  // No arguments, a bad depth, the required serve line with no password entry, and a fingerprint
  // of a refused port cover both usage errors and run-time failures.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, bad_depth, required,
                                                                {"fingerprint", "--host", "127.0.0.1:1"}}) {
    auto result = run(args, packets);
    EXPECT_NE(result.status, 0);
    EXPECT_TRUE(result.err.starts_with("quenlox: ")) << result.err;
    EXPECT_EQ(result.err_writes, std::vector<std::string>{result.err});
  }
}

TEST(Entry, UsageLinesShowTheProgramFileName) {
  // One argument is not valid UTF-8. The message is followed by the serve usage line, which names
  // the program as quenlox.
  auto result = run({"serve", "--host", "h", "--user", "\xff", "--vm-id", "v", "--disk", "d"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "quenlox: invalid UTF-8 was detected in one or more arguments\n\nUsage: quenlox serve [OPTIONS]\n\n"
            "For more information, try '--help'.\n\n");
}

}  // namespace
}  // namespace quenlox
