// After a login the process holds no copy of the password, plain or XML-escaped, but the caller's own. The host runs
// as another process, so that only this process's memory is searched, and the test keeps the password masked until
// the moment it hands it over, so that its own bookkeeping cannot be taken for a leak.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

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
using testing::random_pieces;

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
  for (const testing::Found& found : testing::find_pieces_in(::getpid(), pieces)) {
    if (found.at >= caller_begin && found.at + kPieceLength <= caller_end) {
      ++in_caller[found.piece];
    } else {
      strays.push_back(fmt::format("piece {} at {:#x} in {}", found.piece, found.at, found.region));
    }
  }
  OPENSSL_cleanse(password.data(), password.size());

  // Each piece is seen once in the caller's copy, which shows that the search reads that memory at all.
  for (std::size_t p = 0; p < kPieces; ++p) EXPECT_EQ(in_caller[p], 1u) << "piece " << p;
  EXPECT_TRUE(strays.empty()) << fmt::format("{}", fmt::join(strays, "\n"));
}

}  // namespace
}  // namespace quenlox
