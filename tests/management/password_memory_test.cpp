// After a login the process holds no copy of the password, plain or XML-escaped, but the caller's own. The host runs
// as another process, so that only this process's memory is searched, and the test keeps the password masked until
// the moment it hands it over, so that its own bookkeeping cannot be taken for a leak.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "management/session.hpp"
#include "support/memory_scan.hpp"
#include "support/nfc_host.hpp"
#include "transport/thumbprint.hpp"

namespace quenlox {
namespace {

using testing::TestHostProcess;

using testing::each_password_char;
using testing::kPieceLength;
using testing::kPieces;
using testing::MaskedPiece;
using testing::random_pieces;
using testing::Region;

const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

// The start of every occurrence of one piece in [begin, end). The bytes are read as they are, including heap blocks
// that the sanitizer has marked as freed.
__attribute__((no_sanitize("address"))) void find_piece(const MaskedPiece& piece, std::uintptr_t begin,
                                                        std::uintptr_t end, const std::vector<bool>& pages,
                                                        std::vector<std::uintptr_t>& found) {
  const std::uint8_t first = static_cast<std::uint8_t>(piece.at(0));
  for (std::size_t page = 0; page < pages.size(); ++page) {
    if (!pages[page]) continue;
    const std::uintptr_t at = begin + page * kPage;
    const volatile std::uint8_t* bytes = reinterpret_cast<const volatile std::uint8_t*>(at);
    for (std::uintptr_t i = 0; i < kPage; ++i) {
      if (bytes[i] != first) continue;
      // A piece may run on into the next page, which is then read too.
      if (at + i + kPieceLength > end || (i + kPieceLength > kPage && !pages[page + 1])) break;
      std::size_t same = 1;
      while (same < kPieceLength && (bytes[i + same] ^ piece.key[same]) == piece.masked[same]) ++same;
      if (same == kPieceLength) found.push_back(at + i);
    }
  }
}

TEST(PasswordMemory, NoCopySurvivesALoginButTheCallers) {
  const auto pieces = random_pieces();
  std::string hex;
  each_password_char(pieces, [&](char c) { hex += fmt::format("{:02x}", static_cast<unsigned char>(c)); });
  auto host = TestHostProcess::start({"--user", "root", "--password-hex", hex});
  ASSERT_TRUE(host.has_value()) << host.error();
  auto pin = parse_thumbprint(DigestAlgorithm::Sha256, "sha256", (*host)->vim_sha256());
  ASSERT_TRUE(pin.has_value());

  // The caller's copy, made in place in one heap block, is the only one allowed.
  std::string password;
  password.reserve(kPieces * (kPieceLength + 1));
  each_password_char(pieces, [&](char c) { password.push_back(c); });
  auto session = login("127.0.0.1", (*host)->vim_port(), TrustMode::pin(*pin), "root", password, Transcript{});
  ASSERT_TRUE(session.has_value()) << session.error().message();

  const auto caller_begin = reinterpret_cast<std::uintptr_t>(password.data());
  const auto caller_end = caller_begin + password.size();
  std::vector<std::string> strays;
  std::array<std::size_t, kPieces> in_caller{};
  for (const Region& region : testing::writable_regions(::getpid())) {
    const std::vector<bool> pages = testing::pages_with_data(::getpid(), region.begin, region.end);
    for (std::size_t p = 0; p < kPieces; ++p) {
      std::vector<std::uintptr_t> found;
      find_piece(pieces[p], region.begin, region.end, pages, found);
      for (std::uintptr_t at : found) {
        if (at >= caller_begin && at + kPieceLength <= caller_end) {
          ++in_caller[p];
        } else {
          strays.push_back(fmt::format("piece {} at {:#x} in {:#x}-{:#x} {}", p, at, region.begin, region.end,
                                       region.name));
        }
      }
    }
  }
  OPENSSL_cleanse(password.data(), password.size());

  // Each piece is seen once in the caller's copy, which shows that the search reads that memory at all.
  for (std::size_t p = 0; p < kPieces; ++p) EXPECT_EQ(in_caller[p], 1u) << "piece " << p;
  EXPECT_TRUE(strays.empty()) << fmt::format("{}", fmt::join(strays, "\n"));
}

}  // namespace
}  // namespace quenlox
