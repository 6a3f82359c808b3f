#include "support/memory_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace quenlox::testing {

namespace {

const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

std::string proc_path(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string name;
};

// Every private mapping that is readable and writable. Reservations beyond 16 GiB (a sanitizer's shadow) hold no
// data of ours and are left out.
std::vector<Region> writable_regions(pid_t pid) {
  std::vector<Region> regions;
  std::ifstream maps(proc_path(pid, "maps"));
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
std::vector<bool> pages_with_data(pid_t pid, std::uintptr_t begin, std::uintptr_t end) {
  constexpr std::uint64_t present = std::uint64_t{1} << 63;
  constexpr std::uint64_t swapped = std::uint64_t{1} << 62;
  std::vector<std::uint64_t> entries((end - begin) / kPage);
  const int pagemap = ::open(proc_path(pid, "pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  const auto size = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
  const bool read = pagemap >= 0 && ::pread(pagemap, entries.data(), static_cast<std::size_t>(size),
                                            static_cast<off_t>(begin / kPage * sizeof(std::uint64_t))) == size;
  if (pagemap >= 0) ::close(pagemap);
  EXPECT_TRUE(read) << "pagemap of " << std::hex << begin;
  std::vector<bool> out;
  for (std::uint64_t entry : entries) out.push_back(read && (entry & (present | swapped)) != 0);
  return out;
}

}  // namespace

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

std::vector<Found> find_pieces_in(pid_t pid, const std::array<MaskedPiece, kPieces>& pieces) {
  std::vector<Found> found;
  const int mem = ::open(proc_path(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << "cannot read the memory of process " << pid;
  if (mem < 0) return found;
  for (const Region& region : writable_regions(pid)) {
    const std::vector<bool> pages = pages_with_data(pid, region.begin, region.end);
    // Each page with the start of the next, so that a piece running on into it is seen.
    std::vector<std::uint8_t> bytes(kPage + kPieceLength - 1);
    for (std::size_t page = 0; page < pages.size(); ++page) {
      if (!pages[page]) continue;
      const std::uintptr_t at = region.begin + page * kPage;
      const bool next = page + 1 < pages.size() && pages[page + 1];
      const std::size_t want = next ? bytes.size() : kPage;
      const ssize_t got = ::pread(mem, bytes.data(), want, static_cast<off_t>(at));
      if (got <= 0) continue;
      const auto size = static_cast<std::size_t>(got);
      for (std::size_t p = 0; p < kPieces; ++p) {
        for (std::size_t i = 0; i + kPieceLength <= size && i < kPage; ++i) {
          std::size_t same = 0;
          while (same < kPieceLength && (bytes[i + same] ^ pieces[p].key[same]) == pieces[p].masked[same]) ++same;
          if (same == kPieceLength) found.push_back({p, at + i, region.name});
        }
      }
      OPENSSL_cleanse(bytes.data(), bytes.size());
    }
  }
  ::close(mem);
  return found;
}

std::pair<std::uintptr_t, std::uintptr_t> environment_range(pid_t pid) {
  std::ifstream stat(proc_path(pid, "stat"));
  std::string line;
  std::getline(stat, line);
  // The fields after the command name, which ends at the last ')': the state is field 3, env_start field 50.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  EXPECT_GE(values.size(), 49u);
  if (values.size() < 49) return {0, 0};
  return {std::stoull(values[47]), std::stoull(values[48])};
}

}  // namespace quenlox::testing
