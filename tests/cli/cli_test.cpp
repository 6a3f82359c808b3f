/*
 * Tests the command-line parser built by Cli::definition("quenlox"): defaults and values of
 * fingerprint and serve, usage errors, empty values after '=', which error wins when several
 * values fail, and the help and version outputs. Failures come back as a CliError with a kind and
 * the full text, so the tests compare whole messages.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quenlox {
namespace {

std::expected<Cli, CliError> parse(std::vector<std::string> args) {
  return Cli::definition("quenlox").parse(args);
}

// The exact text of a rejected value: the value, the option with its placeholder, the validator's
// message, then the help hint.
std::string invalid(std::string_view value, std::string_view option, std::string_view message) {
  return fmt::format("invalid value '{}' for '{}': {}\n\nFor more information, try '--help'.\n", value, option,
                     message);
}

TEST(Cli, FingerprintDefaults) {
  auto cli = parse({"fingerprint", "--host", "esx01"});
  ASSERT_TRUE(cli.has_value());
  const auto& fp = std::get<Fingerprint>(cli->command);
  // A host without a port takes 443.
  EXPECT_EQ(fp.host, (HostPort{"esx01", 443}));
  EXPECT_EQ(fp.nfc_port, 902);
  EXPECT_FALSE(fp.verbose);
  // Both port bounds are accepted, in both the separate and the '=' spelling.
  EXPECT_EQ(std::get<Fingerprint>(parse({"fingerprint", "--host", "h", "--nfc-port", "0"})->command).nfc_port, 0);
  EXPECT_EQ(std::get<Fingerprint>(parse({"fingerprint", "--host=h", "--nfc-port=65535", "--verbose"})->command).nfc_port,
            65535);
}

TEST(Cli, ServeDefaultsAndValues) {
  // An empty --user is a value, not a missing one; the port comes from the text after the colon.
  auto cli = parse({"serve", "--host", "esx01:8443", "--user", "", "--vm-id", "vm-42", "--disk", "[ds1] a/b.vmdk"});
  ASSERT_TRUE(cli.has_value());
  const auto& serve = std::get<Serve>(cli->command);
  EXPECT_EQ(serve.host, (HostPort{"esx01", 8443}));
  EXPECT_EQ(serve.user, "");
  EXPECT_EQ(serve.vm_id, "vm-42");
  EXPECT_EQ(serve.disk, "[ds1] a/b.vmdk");
  EXPECT_FALSE(serve.thumbprint);
  EXPECT_FALSE(serve.ca_file);
  EXPECT_EQ(serve.depth, 16);
  EXPECT_EQ(serve.compression, Compression::Skipz);
  EXPECT_EQ(serve.transport, Transport::Nfcssl);
  EXPECT_FALSE(serve.verbose);

  // A leading plus is accepted for --depth; a --ca-file path with a byte that --user would refuse
  // as invalid UTF-8 is kept as given.
  auto other = parse({"serve", "--host", "h", "--user", "u", "--vm-id", "3", "--disk", "d", "--ca-file", "/tmp/\xff",
                      "--depth", "+5", "--compression", "none", "--transport", "nfc", "--verbose"});
  ASSERT_TRUE(other.has_value());
  const auto& s = std::get<Serve>(other->command);
  EXPECT_EQ(s.ca_file, "/tmp/\xff");
  EXPECT_EQ(s.depth, 5);
  EXPECT_EQ(s.compression, Compression::None);
  EXPECT_EQ(s.transport, Transport::Nfc);
  EXPECT_TRUE(s.verbose);
}

TEST(Cli, UsageErrors) {
  // Holds every required serve option, so each extra on its own is what makes the parse fail.
  const std::vector<std::string> base = {"serve", "--host", "h", "--user", "u", "--vm-id", "v", "--disk", "d"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return parse(args);
  };
  // In order: a repeated option, a repeated flag, a flag given a value, an empty --ca-file,
  // --version after the subcommand, an option of the other subcommand, a stray positional and an
  // abbreviated option.
  const std::vector<std::vector<std::string>> bad = {
      {"--host", "again"},
      {"--verbose", "--verbose"},
      {"--verbose=yes"},
      {"--ca-file", ""},
      {"--version"},
      {"--nfc-port", "1"},
      {"extra"},
      {"--dep", "4"},
  };
  for (const auto& extra : bad) {
    auto cli = with(extra);
    ASSERT_FALSE(cli.has_value()) << extra.front();
    EXPECT_EQ(cli.error().kind, CliError::Kind::Usage) << extra.front();
    EXPECT_TRUE(cli.error().text.ends_with("\n\nFor more information, try '--help'.\n")) << cli.error().text;
  }
  // Subcommands cannot be abbreviated either.
  EXPECT_FALSE(parse({"fing", "--host", "h"}).has_value());
  // The range message quotes the value as given, even for "+99999x"; values without digits get the
  // digit message.
  const std::pair<std::string_view, std::string_view> ports[] = {
      {"65536", "65536 is not in 0..=65535"},
      {"+99999x", "+99999x is not in 0..=65535"},
      {"port", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
  };
  for (const auto& [port, message] : ports) {
    EXPECT_EQ(parse({"fingerprint", "--host", "h", "--nfc-port", std::string(port)}).error().text,
              invalid(port, "--nfc-port <NFC_PORT>", message));
  }
  // Unlike a rejected value, the UTF-8 failure shows the subcommand's usage line before the hint.
  EXPECT_EQ(parse({"serve", "--host", "h", "--user", "\xc3", "--vm-id", "v", "--disk", "d"}).error().text,
            "invalid UTF-8 was detected in one or more arguments\n\nUsage: quenlox serve [OPTIONS]\n\n"
            "For more information, try '--help'.\n");
}

// The required options of `serve`, given with `extra` before them.
std::expected<Cli, CliError> serve_with(std::vector<std::string> extra) {
  // Extra arguments go first, then "x" for every required option they do not start with:
  // {"--user="} gives serve --user= --host x --vm-id x --disk x.
  std::vector<std::string> args = {"serve"};
  args.insert(args.end(), extra.begin(), extra.end());
  for (std::string_view required : {"--host", "--user", "--vm-id", "--disk"}) {
    bool given = false;
    for (const std::string& arg : extra) given = given || arg.starts_with(required);
    if (!given) args.insert(args.end(), {std::string(required), "x"});
  }
  return parse(args);
}

TEST(Cli, AnEmptyValueAfterEqualsIsAnEmptyValue) {
  struct Accepted {
    std::vector<std::string> extra;
    std::string user, vm_id, disk;
  };
  // In the fourth entry --disk takes the next argument as its value, and serve_with adds no --disk
  // x because --disk is already given.
  const std::vector<Accepted> accepted = {
      {{"--user="}, "", "x", "x"},
      {{"--vm-id="}, "x", "", "x"},
      {{"--disk=", "--user=", "--vm-id="}, "", "", ""},
      {{"--disk", "--user=", "--user", "u"}, "u", "x", "--user="},  // a separate value is taken whole
      {{"--user==", "--vm-id=a=b"}, "=", "a=b", "x"},
  };
  for (const auto& c : accepted) {
    auto cli = serve_with(c.extra);
    ASSERT_TRUE(cli.has_value()) << c.extra.front() << ": " << cli.error().text;
    const auto& serve = std::get<Serve>(cli->command);
    EXPECT_EQ(serve.user, c.user) << c.extra.front();
    EXPECT_EQ(serve.vm_id, c.vm_id) << c.extra.front();
    EXPECT_EQ(serve.disk, c.disk) << c.extra.front();
  }

  // An empty value after '=' reaches each option's own check and gets its message, except
  // --ca-file, which reports a missing value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"serve", "--host="}, invalid("", "--host <HOST>", "invalid host \"\": invalid dns name")},
      {{"serve", "--depth="}, invalid("", "--depth <DEPTH>", " is not in 1..=32")},
      {{"serve", "--thumbprint="}, invalid("", "--thumbprint <THUMBPRINT>", "\"\" does not start with sha256:")},
      {{"serve", "--compression="}, invalid("", "--compression <COMPRESSION>", " is not none, zlib or skipz")},
      {{"serve", "--transport="}, invalid("", "--transport <TRANSPORT>", " is not nfcssl or nfc")},
      {{"serve", "--ca-file="},
       "a value is required for '--ca-file <CA_FILE>' but none was supplied\n\nFor more information, try '--help'.\n"},
      {{"fingerprint", "--host=h", "--nfc-port="},
       invalid("", "--nfc-port <NFC_PORT>", "cannot parse integer from empty string")},
  };
  for (const auto& [args, text] : refused) {
    // serve cases have their required options filled in; the fingerprint case is parsed as
    // written.
    auto cli = args.front() == "serve" ? serve_with({args.begin() + 1, args.end()}) : parse(args);
    ASSERT_FALSE(cli.has_value()) << args.back();
    EXPECT_EQ(cli.error().text, text) << args.back();
  }
}

TEST(Cli, TheFirstFailingValueOnTheCommandLineIsReported) {
  const std::string utf8 =
      "invalid UTF-8 was detected in one or more arguments\n\nUsage: quenlox serve [OPTIONS]\n\n"
      "For more information, try '--help'.\n";
  // Reported is the first failure in command-line order, not in option order: a later --depth 0
  // loses to an earlier bad --transport, and a bad value comes ahead of an unknown option after
  // it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--transport", "X", "--depth", "0"}, invalid("X", "--transport <TRANSPORT>", "X is not nfcssl or nfc")},
      {{"--depth", "0", "--transport", "X"}, invalid("0", "--depth <DEPTH>", "0 is not in 1..=32")},
      {{"--depth", "5", "--transport", "X", "--depth", "0"},
       invalid("X", "--transport <TRANSPORT>", "X is not nfcssl or nfc")},
      {{"--user", "\xff", "--host", "a b"}, utf8},
      {{"--compression=zip", "--host", "a b"}, invalid("zip", "--compression <COMPRESSION>",
                                                          "zip is not none, zlib or skipz")},
      {{"--depth", "0", "--bogus"}, invalid("0", "--depth <DEPTH>", "0 is not in 1..=32")},
  };
  for (const auto& [extra, text] : cases) {
    auto cli = serve_with(extra);
    ASSERT_FALSE(cli.has_value()) << extra.front();
    EXPECT_EQ(cli.error().text, text) << extra.front();
  }
}

TEST(Cli, HelpAndVersion) {
  auto version = parse({"--version"});
  // The version request is a CliError of its own kind, not a usage failure.
  EXPECT_EQ(version.error().kind, CliError::Kind::Version);
  EXPECT_EQ(version.error().text, "quenlox 0.2.0\n");

  auto short_help = parse({"serve", "-h"});
  auto long_help = parse({"serve", "--help"});
  ASSERT_EQ(short_help.error().kind, CliError::Kind::Help);
  ASSERT_EQ(long_help.error().kind, CliError::Kind::Help);
  // -h shows only the short help text; --help adds the longer explanation.
  EXPECT_NE(short_help.error().text.find("Host reads kept in flight at once, 1 to 32 [default: 16]"), std::string::npos);
  EXPECT_EQ(short_help.error().text.find("The limit is per host"), std::string::npos);
  EXPECT_NE(long_help.error().text.find("The limit is per host"), std::string::npos);
  for (std::string_view shown : {"[default: skipz]", "[default: nfcssl]", "--ca-file <CA_FILE>"}) {
    EXPECT_NE(long_help.error().text.find(shown), std::string::npos) << shown;
  }
  // "help serve" prints the same text as "serve --help".
  EXPECT_EQ(parse({"help", "serve"}).error().text, long_help.error().text);
  EXPECT_NE(parse({"fingerprint", "--help"}).error().text.find("[default: 902]"), std::string::npos);

  // No arguments at all is a usage error whose text is the top-level -h help.
  auto none = parse({});
  EXPECT_EQ(none.error().kind, CliError::Kind::Usage);
  EXPECT_EQ(none.error().text, parse({"-h"}).error().text);
}

}  // namespace
}  // namespace quenlox
