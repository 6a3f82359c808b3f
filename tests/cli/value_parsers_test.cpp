/*
 * Table-driven checks of the command-line value parsers: each case feeds a text to a parser and
 * compares either the parsed fields or the exact error message. The cases cover host and port
 * parsing, decimal parsing with an upper bound, the depth range, thumbprint options, and the
 * transport and compression choices, along with each decimal fault's text and the compression wire
 * codes. The port error messages quoted here embed the decimal fault texts, so the two must change
 * together.
 */
#include "cli/value_parsers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quenlox {
namespace {

TEST(ParseHostPort, AcceptsNamesAddressesAndPorts) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::uint16_t port;
  };
  // A text with no colon, or with more than one, is taken whole as the name and gets port 443,
  // which is how bare IPv6 addresses parse. A single colon splits name from port, and the port
  // accepts a plus sign, leading zeros and the full range 0 to 65535.
  const Case cases[] = {
      {"esx01", "esx01", 443},           {"esx01:8443", "esx01", 8443},       {"esx01:+8443", "esx01", 8443},
      {"esx01:08443", "esx01", 8443},    {"esx01:0", "esx01", 0},             {"esx01:65535", "esx01", 65535},
      {"::1", "::1", 443},               {"fe80::1", "fe80::1", 443},         {"192.168.0.10:902", "192.168.0.10", 902},
      {"esx_01.lab.", "esx_01.lab.", 443}, {"ESX01.Lab", "ESX01.Lab", 443},   {"a-b.c1", "a-b.c1", 443},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", 443},
  };
  for (const Case& c : cases) {
    auto parsed = parse_host_port(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(ParseHostPort, RejectsWithTheFirstFault) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The port is checked before the host, so "bad name:x" reports its port. A bracketed address
  // with a port has several colons, so it is judged whole as a name and fails.
  const Case cases[] = {
      {"esx01:", R"(invalid port "": cannot parse integer from empty string)"},
      {"esx01:-1", R"(invalid port "-1": invalid digit found in string)"},
      {"esx01:+", R"(invalid port "+": invalid digit found in string)"},
      {"esx01:65536", R"(invalid port "65536": number too large to fit in target type)"},
      {"esx01:99999x", R"(invalid port "99999x": number too large to fit in target type)"},
      {"bad name:x", R"(invalid port "x": invalid digit found in string)"},
      {":443", R"(invalid host "": invalid dns name)"},
      {"", R"(invalid host "": invalid dns name)"},
      {"[::1]:8443", R"(invalid host "[::1]:8443": invalid dns name)"},
      {"10.0.0.300", R"(invalid host "10.0.0.300": invalid dns name)"},
      {"-esx01", R"(invalid host "-esx01": invalid dns name)"},
      {"esx01-.lab", R"(invalid host "esx01-.lab": invalid dns name)"},
      {"a..b", R"(invalid host "a..b": invalid dns name)"},
      {".a", R"(invalid host ".a": invalid dns name)"},
      {"a b", R"(invalid host "a b": invalid dns name)"},
      {"fe80::1%eth0", R"(invalid host "fe80::1%eth0": invalid dns name)"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_host_port(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(ParseHostPort, DnsNameLengthLimits) {
  std::string label63(63, 'a');
  // A 63-byte label passes and a 64-byte one fails. The whole name may be 253 bytes (three 63-byte
  // labels, three dots and 61 bytes) but not 254.
  EXPECT_TRUE(parse_host_port(label63 + ".com"));
  EXPECT_FALSE(parse_host_port(std::string(64, 'a') + ".com"));
  std::string name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253 bytes
  EXPECT_TRUE(parse_host_port(name));
  EXPECT_FALSE(parse_host_port(name + "b"));
}

TEST(ParseDecimal, ReadsLeftToRightAndTheFirstFaultDecides) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::expected<std::uint64_t, DecimalFault> result;
  };
  // Digits are read left to right, so in "99999x" the fifth digit already gives 99999, above
  // 65535, and TooLarge is reported before the 'x' is reached. A lone "+" has no digit and counts
  // as InvalidDigit, not Empty.
  const Case cases[] = {
      {"0", 65535, 0},
      {"+65535", 65535, 65535},
      {"000255", 255, 255},
      {"", 65535, std::unexpected(DecimalFault::Empty)},
      {"+", 65535, std::unexpected(DecimalFault::InvalidDigit)},
      {"-1", 65535, std::unexpected(DecimalFault::InvalidDigit)},
      {"1 ", 65535, std::unexpected(DecimalFault::InvalidDigit)},
      {"256", 255, std::unexpected(DecimalFault::TooLarge)},
      {"9", 5, std::unexpected(DecimalFault::TooLarge)},
      {"99999x", 65535, std::unexpected(DecimalFault::TooLarge)},
      {"18446744073709551616", UINT64_MAX, std::unexpected(DecimalFault::TooLarge)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max), c.result) << c.text;
  EXPECT_EQ(decimal_fault_text(DecimalFault::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(decimal_fault_text(DecimalFault::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(decimal_fault_text(DecimalFault::TooLarge), "number too large to fit in target type");
}

TEST(ParseDepth, AcceptsOneToThirtyTwo) {
  EXPECT_EQ(parse_depth("1"), 1);
  EXPECT_EQ(parse_depth("+5"), 5);
  EXPECT_EQ(parse_depth("032"), 32);
  // Every failure, whether empty, not a number, out of range or overflowing, gives the same
  // message built from the raw text.
  for (std::string_view bad : {"0", "33", "256", "", "1.5", "-1", "+", " 5", "1000"}) {
    auto parsed = parse_depth(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error(), std::string(bad) + " is not in 1..=32");
  }
}

TEST(ParseThumbprintOption, NeedsThePrefixAndSixtyFourDigits) {
  std::string digits;
  for (int i = 0; i < 32; ++i) digits += "aB";
  auto plain = parse_thumbprint_option("sha256:" + digits);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->digest.size(), 32u);
  EXPECT_EQ(plain->name, "sha256");
  std::string paired;
  // Builds 32 colon-separated pairs of "aB". Since digits is "aB" repeated, this names the same 32
  // bytes as the plain form and must parse to an equal result.
  for (int i = 0; i < 32; ++i) paired += fmt::format("{}{}", i ? ":" : "", digits.substr(0, 2));
  EXPECT_EQ(parse_thumbprint_option(fmt::format("sha256:{}", paired)), plain);

  // The prefix must be lower case. With 63 digits, the message quotes only the part after the
  // prefix.
  EXPECT_EQ(parse_thumbprint_option(fmt::format("SHA256:{}", digits)).error(),
            fmt::format("\"SHA256:{}\" does not start with sha256:", digits));
  EXPECT_EQ(parse_thumbprint_option(fmt::format("sha256:{}", digits.substr(1))).error(),
            fmt::format("\"{}\" is not a sha256 thumbprint of 64 hex digits", digits.substr(1)));
}

TEST(ParseChoices, TransportAndCompressionAreExact) {
  // Matching is exact and case-sensitive, and a leading space makes a text fail. The wire codes
  // are 0, 1 and 3, so 2 is skipped.
  EXPECT_EQ(parse_transport("nfcssl"), Transport::Nfcssl);
  EXPECT_EQ(parse_transport("nfc"), Transport::Nfc);
  EXPECT_EQ(parse_transport("NFC").error(), "NFC is not nfcssl or nfc");
  EXPECT_EQ(parse_compression("none"), Compression::None);
  EXPECT_EQ(parse_compression("zlib"), Compression::Zlib);
  EXPECT_EQ(parse_compression("skipz"), Compression::Skipz);
  EXPECT_EQ(parse_compression("ZLIB").error(), "ZLIB is not none, zlib or skipz");
  EXPECT_EQ(parse_compression(" none").error(), " none is not none, zlib or skipz");
  EXPECT_EQ(compression_wire_code(Compression::None), 0u);
  EXPECT_EQ(compression_wire_code(Compression::Zlib), 1u);
  EXPECT_EQ(compression_wire_code(Compression::Skipz), 3u);
}

}  // namespace
}  // namespace quenlox
