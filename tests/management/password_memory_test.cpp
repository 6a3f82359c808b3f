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
#include "support/nfc_host.hpp"
#include "transport/thumbprint.hpp"

namespace quenlox {
namespace {

using testing::TestHostProcess;

// The password is four random alphanumeric pieces joined by '&', '<' and '\'', so that its escaped form differs
// from it. Every copy of either form holds each piece, so searching for the pieces finds both.
constexpr std::size_t kPieces = 4;
constexpr std::size_t kPieceLength = 12;
constexpr char kJoints[kPieces - 1] = {'&', '<', '\''};

// One piece, stored as value XOR key (no key byte is 0), so that these bytes never equal the piece.
struct MaskedPiece {
  std::array<std::uint8_t, kPieceLength> masked{};
  std::array<std::uint8_t, kPieceLength> key{};

  char at(std::size_t i) const { return static_cast<char>(masked[i] ^ key[i]); }
};

std::array<MaskedPiece, kPieces> random_pieces() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<MaskedPiece, kPieces> pieces;
  for (MaskedPiece& piece : pieces) {
    std::array<std::uint8_t, kPieceLength> picks{};
    EXPECT_EQ(RAND_bytes(picks.data(), kPieceLength), 1);
    EXPECT_EQ(RAND_bytes(piece.key.data(), kPieceLength), 1);
    for (std::size_t i = 0; i < kPieceLength; ++i) {
      if (piece.key[i] == 0) piece.key[i] = 0x5a;
      piece.masked[i] = static_cast<std::uint8_t>(alphabet[picks[i] % 62] ^ piece.key[i]);
    }
  }
  return pieces;
}

// Calls `out` with each character of the password in turn.
template <class Out>
void each_password_char(const std::array<MaskedPiece, kPieces>& pieces, Out out) {
  for (std::size_t p = 0; p < kPieces; ++p) {
    if (p != 0) out(kJoints[p - 1]);
    for (std::size_t i = 0; i < kPieceLength; ++i) out(pieces[p].at(i));
  }
}

const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string name;
};

// Every private mapping that is readable and writable: heap, stacks, the data of every library, anonymous maps.
// Reservations beyond 16 GiB (the sanitizer's shadow) hold no data of ours and are left out.
std::vector<Region> writable_regions() {
  std::vector<Region> regions;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.size() < 4 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
    Region region;
    region.begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    region.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    region.name = name;
    if (region.end - region.begin > (std::uintptr_t{16} << 30)) continue;
    regions.push_back(std::move(region));
  }
  return regions;
}

// Whether each page of [begin, end) is in memory or swapped out; the others have never been touched (they read as
// zeros) or lie beyond the end of a mapped file (reading them would fault).
std::vector<bool> pages_with_data(std::uintptr_t begin, std::uintptr_t end) {
  constexpr std::uint64_t present = std::uint64_t{1} << 63;
  constexpr std::uint64_t swapped = std::uint64_t{1} << 62;
  std::vector<std::uint64_t> entries((end - begin) / kPage);
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const auto size = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
  const bool read = pagemap >= 0 && ::pread(pagemap, entries.data(), static_cast<std::size_t>(size),
                                            static_cast<off_t>(begin / kPage * sizeof(std::uint64_t))) == size;
  if (pagemap >= 0) ::close(pagemap);
  EXPECT_TRUE(read) << "pagemap of " << std::hex << begin;
  std::vector<bool> out;
  for (std::uint64_t entry : entries) out.push_back(read && (entry & (present | swapped)) != 0);
  return out;
}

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
  for (const Region& region : writable_regions()) {
    const std::vector<bool> pages = pages_with_data(region.begin, region.end);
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
