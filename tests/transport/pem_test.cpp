#include "transport/pem.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quenlox {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> vec(std::string_view text) { return {text.begin(), text.end()}; }

// Every item the reader yields until the end, errors included, as text.
std::vector<std::string> read_all(std::string_view text, std::size_t chunk = 7) {
  std::span<const std::uint8_t> rest = bytes_of(text);
  PemReader reader([&rest, chunk](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, IoError> {
    std::size_t count = std::min<std::size_t>({buffer.size(), rest.size(), chunk});  // small reads cross lines
    std::copy_n(rest.begin(), count, buffer.begin());
    rest = rest.subspan(count);
    return count;
  });
  std::vector<std::string> out;
  for (int guard = 0; guard < 20; ++guard) {
    auto item = reader.next();
    if (!item) {
      out.push_back("error " + std::get<PemError>(item.error()).message());
      continue;
    }
    if (!*item) break;
    out.push_back((*item)->label + " " + std::string((*item)->der.begin(), (*item)->der.end()));
  }
  return out;
}

TEST(PemReader, SectionsErrorsAndWhatIsSkipped) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", {"CERTIFICATE hello"}},
      {"junk\r\n-----BEGIN CERTIFICATE-----\r\naGVs\r\n  bG8=  \r\n-----END CERTIFICATE-----", {"CERTIFICATE hello"}},
      {"-----BEGIN PRIVATE KEY-----\naGk=\n-----END PRIVATE KEY-----\n"
       "-----BEGIN CERTIFICATE-----\naGVsbG8\n-----END CERTIFICATE-----\n",
       {"PRIVATE KEY hi", "CERTIFICATE hello"}},
      // Unknown labels are skipped without being decoded; a stray end line is just text.
      {"-----BEGIN THING-----\n!!!\n-----END THING-----\n-----END CERTIFICATE-----\n", {}},
      {"-----BEGIN CERTIFICATE-----\naGk=\n", {"error missing section end marker: [67, 69, 82, 84, 73, 70, 73, 67, 65, 84, 69]"}},
      {"-----BEGIN X----\n", {"error illegal section start: [45, 45, 45, 45, 45, 66, 69, 71, 73, 78, 32, 88, 45, 45, "
                              "45, 45, 10]"}},
      {"-----BEGIN X------ \n", {"error illegal section start: [45, 45, 45, 45, 45, 66, 69, 71, 73, 78, 32, 88, 45, "
                                 "45, 45, 45, 45, 45, 32, 10]"}},
      // A bad second section costs only itself.
      {"-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\naG!k\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nYnll\n-----END CERTIFICATE-----\n",
       {"CERTIFICATE hi", "error base64 decode error: InvalidCharacter(33)", "CERTIFICATE bye"}},
      {"-----BEGIN CERTIFICATE-----\naG=k\n-----END CERTIFICATE-----\n", {"error base64 decode error: PrematurePadding"}},
      {"-----BEGIN CERTIFICATE-----\naGk===\n-----END CERTIFICATE-----\n",
       {"error base64 decode error: InvalidTrailingPadding"}},
      {"-----BEGIN CERTIFICATE-----\naGkab\n-----END CERTIFICATE-----\n",
       {"error base64 decode error: InvalidTrailingPadding"}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.text), c.items) << c.text;
}

TEST(PemReader, SectionAboveTenMegabytesIsRefused) {
  std::string line(76, 'A');
  line += '\n';
  std::string text = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t body = 0; body <= 10 * 1024 * 1024; body += 76) text += line;
  text += "-----END CERTIFICATE-----\n";
  std::vector<std::string> items = read_all(text, 1 << 16);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].substr(0, 80), "error PEM section exceeds maximum allowed size of 10 MB");
}

TEST(PemCertificates, CertificatesInOrderFirstMalformedSectionEnds) {
  auto two = pem_certificates(bytes_of("-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n"
                                       "-----BEGIN EC PRIVATE KEY-----\naGk=\n-----END EC PRIVATE KEY-----\n"
                                       "-----BEGIN CERTIFICATE-----\nYnll\n-----END CERTIFICATE-----\n"));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::vector<std::uint8_t>>{vec("hi"), vec("bye")}));
  auto none = pem_certificates(bytes_of("# only a comment\n"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = pem_certificates(bytes_of("-----BEGIN PRIVATE KEY-----\n%\n-----END PRIVATE KEY-----\n"
                                       "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "base64 decode error: InvalidCharacter(37)");
}

}  // namespace
}  // namespace quenlox
