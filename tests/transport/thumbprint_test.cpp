/*
 * Tests the certificate thumbprint helpers: digests rendered as upper-case colon-separated hex,
 * parsing of pins into an algorithm, name and digest, matching a pin against certificate bytes,
 * and the message of every TlsError kind. Parsed pins are checked both by rendering them again and
 * by matching them against the bytes they came from. This tests parsing, formatting and digesting
 * against each other.
 */
#include "transport/thumbprint.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quenlox {
namespace {

// Views the text's bytes without copying, so the span is only valid while the text's storage
// lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Digests of the three bytes "abc", in the form hex_colon gives.
const std::string kAbcSha1 = "A9:99:3E:36:47:06:81:6A:BA:3E:25:71:78:50:C2:6C:9C:D0:D8:9D";
const std::string kAbcSha256 =
    "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD";

TEST(HexColon, PairsInUpperCaseJoinedByColons) {
  EXPECT_EQ(hex_colon({}), "");
  const std::uint8_t one[] = {0x0a};
  EXPECT_EQ(hex_colon(one), "0A");
  const std::uint8_t three[] = {0x00, 0xff, 0x5c};
  EXPECT_EQ(hex_colon(three), "00:FF:5C");
  std::vector<std::uint8_t> many(32, 0xab);
  // 32 bytes give 64 hex digits plus 31 colons, so 95 characters.
  EXPECT_EQ(hex_colon(many).size(), 95u);
}

TEST(ThumbprintText, DigestsOfKnownInput) {
  EXPECT_EQ(sha1_thumbprint_text(bytes_of("abc")), kAbcSha1);
  EXPECT_EQ(sha256_thumbprint_text(bytes_of("abc")), kAbcSha256);
  // An empty span still has a digest, the one of zero bytes.
  EXPECT_EQ(sha1_thumbprint_text({}), "DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09");
}

TEST(ParseThumbprint, AcceptsColonsAnywhereAndEitherCase) {
  const std::string plain = "a9993e364706816aba3e25717850c26c9cd0d89d";
  // Colons may lead, trail, repeat or split the two digits of one byte, and case does not matter;
  // only the hex digits count.
  const std::string texts[] = {
      kAbcSha1,
      plain,
      ":" + plain + ":",
      "a:9993e364706816aba3e25717850c26c9cd0d8::9d",
      "A9993E364706816ABA3E25717850C26C9CD0D89D",
  };
  for (const std::string& text : texts) {
    auto parsed = parse_thumbprint(DigestAlgorithm::Sha1, "sha1", text);
    ASSERT_TRUE(parsed) << text;
    // Whatever form was parsed, the pin renders as its name, a colon and the canonical upper-case
    // text.
    EXPECT_EQ(thumbprint_text(*parsed), "sha1:" + kAbcSha1) << text;
    EXPECT_EQ(parsed->algorithm, DigestAlgorithm::Sha1);
    EXPECT_TRUE(thumbprint_matches(*parsed, bytes_of("abc")));
  }
  auto sha256 = parse_thumbprint(DigestAlgorithm::Sha256, "sha256", kAbcSha256);
  ASSERT_TRUE(sha256);
  EXPECT_EQ(sha256->digest.size(), 32u);
  EXPECT_EQ(sha256->name, "sha256");
  EXPECT_TRUE(thumbprint_matches(*sha256, bytes_of("abc")));
}

TEST(ParseThumbprint, RejectsWithTheWholeTextAsGiven) {
  struct Case {
    DigestAlgorithm algorithm;
    std::string_view name;
    std::string text;
    // The digit count the algorithm needs, which the error carries for its message.
    std::size_t digits;
  };
  const std::string forty(40, 'a');
  const Case cases[] = {
      {DigestAlgorithm::Sha1, "sha1", forty.substr(1), 40},
      {DigestAlgorithm::Sha1, "sha1", forty + "a", 40},
      {DigestAlgorithm::Sha1, "sha1", std::string(64, 'a'), 40},
      {DigestAlgorithm::Sha1, "sha1", fmt::format("G{}", forty.substr(1)), 40},
      {DigestAlgorithm::Sha1, "sha1", forty.substr(1) + " ", 40},
      {DigestAlgorithm::Sha1, "sha1", fmt::format("+{}", forty.substr(1)), 40},
      {DigestAlgorithm::Sha1, "sha1", fmt::format("aa:-{}", forty.substr(3)), 40},
      {DigestAlgorithm::Sha1, "sha1", fmt::format("\xc3\xa9{}", forty.substr(2)), 40},
      {DigestAlgorithm::Sha1, "sha1", forty.substr(2) + "\n", 40},
      {DigestAlgorithm::Sha256, "sha256", "", 64},
      {DigestAlgorithm::Sha256, "sha256", std::string(63, 'f') + "x", 64},
  };
  for (const Case& c : cases) {
    auto parsed = parse_thumbprint(c.algorithm, c.name, c.text);
    ASSERT_FALSE(parsed) << c.text;
    const TlsError& error = parsed.error();
    EXPECT_EQ(error.kind, TlsError::Kind::BadThumbprint);
    // The error keeps the rejected text byte for byte, whitespace and non-ASCII included, so the
    // message can quote it.
    EXPECT_EQ(error.text, c.text);
    EXPECT_EQ(error.name, c.name);
    EXPECT_EQ(error.digits, c.digits);
  }
}

TEST(ThumbprintMatches, OneBitOrOneLengthOffIsNoMatch) {
  auto pin = parse_thumbprint(DigestAlgorithm::Sha256, "sha256", kAbcSha256);
  ASSERT_TRUE(pin);
  EXPECT_FALSE(thumbprint_matches(*pin, bytes_of("abd")));
  Thumbprint flipped = *pin;
  // Flipping the lowest bit of the last byte changes a single bit of the digest.
  flipped.digest[31] ^= 0x01;
  EXPECT_FALSE(thumbprint_matches(flipped, bytes_of("abc")));
  Thumbprint shorter = *pin;
  shorter.digest.pop_back();
  // A digest one byte short fails even though every byte it keeps matches.
  EXPECT_FALSE(thumbprint_matches(shorter, bytes_of("abc")));
}

TEST(TlsErrorMessage, EachKindItsText) {
  auto pin = parse_thumbprint(DigestAlgorithm::Sha1, "sha1", kAbcSha1);
  ASSERT_TRUE(pin);
  struct Case {
    TlsError error;
    std::string text;
  };
  const Case cases[] = {
      {TlsError::connect(IoError::from_errno(ECONNREFUSED)),
       "could not connect: Connection refused (os error 111)"},
      {TlsError::connect(IoError::with_message(IoErrorKind::NotFound, "the name resolves to no address")),
       "could not connect: the name resolves to no address"},
      {TlsError::connect(IoError::of_kind(IoErrorKind::TimedOut)), "could not connect: timed out"},
      {TlsError::handshake(IoError::from_errno(EAGAIN)), "tls handshake failed: timed out"},
      {TlsError::handshake(IoError::of_kind(IoErrorKind::UnexpectedEof)),
       "tls handshake failed: unexpected end of file"},
      {TlsError::thumbprint_mismatch(*pin, "00:11"),
       "certificate thumbprint mismatch: expected sha1:" + kAbcSha1 + ", the host presented 00:11"},
      {TlsError::incomplete("a cipher suite"), "the tls handshake ended without a cipher suite"},
      {TlsError::invalid_host_name(), "invalid host name: invalid dns name"},
      {TlsError::bad_thumbprint("ab\"c\\", "sha256", 64),
       R"("ab\"c\\" is not a sha256 thumbprint of 64 hex digits)"},
      {TlsError::no_trust_anchor("the bundle holds no certificate"),
       "no trust anchor: the bundle holds no certificate"},
      {TlsError::config("no cipher match"), "tls configuration rejected: no cipher match"},
  };
  // message() alone turns each kind and its fields into the text.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace quenlox
