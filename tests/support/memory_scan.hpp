#pragma once

// Searching a process's memory for a password without the search itself holding a copy of it: the password is made
// of random pieces, each kept masked (XOR a key), and only the pieces are looked for. Every copy of the password,
// plain or XML-escaped, holds each piece.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quenlox::testing {

constexpr std::size_t kPieceLength = 12;

// One piece, stored as value XOR key (no key byte is 0), so that these bytes never equal the piece.
struct MaskedPiece {
  std::array<std::uint8_t, kPieceLength> masked{};
  std::array<std::uint8_t, kPieceLength> key{};

  char at(std::size_t i) const { return static_cast<char>(masked[i] ^ key[i]); }
};

// Four random alphanumeric pieces, to be joined by '&', '<' and '\'', so that the escaped form differs.
constexpr std::size_t kPieces = 4;
constexpr char kJoints[kPieces - 1] = {'&', '<', '\''};
std::array<MaskedPiece, kPieces> random_pieces();

// Calls `out` with each character of the password in turn.
template <class Out>
void each_password_char(const std::array<MaskedPiece, kPieces>& pieces, Out out) {
  for (std::size_t p = 0; p < kPieces; ++p) {
    if (p != 0) out(kJoints[p - 1]);
    for (std::size_t i = 0; i < kPieceLength; ++i) out(pieces[p].at(i));
  }
}

// One place where a piece was found.
struct Found {
  std::size_t piece = 0;
  std::uintptr_t at = 0;
  std::string region;
};

// Every piece in the private writable memory of a process (heap, stacks, the data of every library, anonymous maps;
// not a sanitizer's shadow), read through /proc/PID/mem, the pages that hold data only. The search may look at its
// own process: the bytes pass through one buffer, wiped after each page, so it finds no copy of its own making.
std::vector<Found> find_pieces_in(pid_t pid, const std::array<MaskedPiece, kPieces>& pieces);

// Where the kernel put the process's environment: [start, end).
std::pair<std::uintptr_t, std::uintptr_t> environment_range(pid_t pid);

}  // namespace quenlox::testing
