// The test host's disk content and its chunk encodings.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "support/nfc_host.hpp"

namespace quenlox::testing {

namespace {

// Each call advances `state` by a fixed step and mixes the result, so a given starting state
// always yields the same sequence; the disk's pages and granule choices are reproducible from the
// seed because of this.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Writes the low byte first; for example, 0x00010203 is stored as 03 02 01 00.
void put_u32_le(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Raw deflate of `in` ending in a sync flush: non-final blocks on a byte boundary, so such pieces can be joined.
void raw_deflate_append(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  // Level 1 with window bits -15 gives raw deflate with no zlib header or trailer, so the caller
  // supplies both; the output is appended after whatever `out` already holds.
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::size_t start = out.size();
  // Sized from deflateBound plus slack so that one pass usually suffices; the loop below adds 64
  // KiB whenever the flush fills the space.
  std::size_t room = deflateBound(&z, static_cast<uLong>(in.size())) + 64;
  out.resize(start + room);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::size_t produced = 0;
  for (;;) {
    z.next_out = out.data() + start + produced;
    z.avail_out = static_cast<uInt>(out.size() - start - produced);
    int rc = deflate(&z, Z_SYNC_FLUSH);
    produced = out.size() - start - z.avail_out;
    // Z_BUF_ERROR only means no progress could be made in this pass, so the loop grows the buffer
    // instead of failing.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      throw std::runtime_error("deflate");
    }
    // The sync flush is complete only when all input is consumed and output space is left over; a
    // full buffer may still hold pending output.
    if (z.avail_in == 0 && z.avail_out != 0) break;
    out.resize(out.size() + 65536);
  }
  deflateEnd(&z);
  // Trims the unused room so that `out` ends exactly at the flushed bytes.
  out.resize(start + produced);
}

// Writes a skipz stream: the header (decoded length, number of segments), then one segment per run of data, runs
// that touch merged into one.
class SkipzWriter {
 public:
  // Reserves the 8-byte header at the current end of `out` and writes the decoded length now; the
  // segment count follows in the destructor, so the writer must be destroyed before `out` is used,
  // and nothing else may append to `out` while it lives.
  SkipzWriter(std::uint32_t size, std::vector<std::uint8_t>& out) : out_(out), header_(out.size()) {
    out_.resize(header_ + 8);
    put_u32_le(out_.data() + header_, size);
  }
  ~SkipzWriter() { put_u32_le(out_.data() + header_ + 4, segments_); }
  SkipzWriter(const SkipzWriter&) = delete;
  SkipzWriter& operator=(const SkipzWriter&) = delete;

  // Each segment is a 4-byte offset, a 4-byte length, then its data. A run starting where the last
  // one ended grows that segment instead; for example, runs (0, 100) then (100, 50) become one
  // segment (0, 150).
  void add_run(std::uint32_t at, const std::uint8_t* data, std::uint32_t length) {
    if (length == 0) return;
    // The `segments_ > 0` test is needed because `last_end_` starts at 0, so a first run at offset
    // 0 would otherwise try to grow a segment that does not exist.
    if (segments_ > 0 && last_end_ == at) {
      const std::uint8_t* size_at = out_.data() + last_segment_ + 4;
      // Reads back the stored little-endian length so that the merged run's bytes can be added to
      // it.
      auto grown = static_cast<std::uint32_t>(size_at[0] | size_at[1] << 8 | size_at[2] << 16 | size_at[3] << 24);
      put_u32_le(out_.data() + last_segment_ + 4, grown + length);
    } else {
      last_segment_ = out_.size();
      out_.resize(out_.size() + 8);
      put_u32_le(out_.data() + last_segment_, at);
      put_u32_le(out_.data() + last_segment_ + 4, length);
      ++segments_;
    }
    out_.insert(out_.end(), data, data + length);
    last_end_ = at + length;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t header_;
  std::uint32_t segments_ = 0;
  std::size_t last_segment_ = 0;
  std::uint32_t last_end_ = 0;
};

}  // namespace

// Maps the whole file read-only; an empty file is refused as "empty" instead of being mapped with
// length zero.
std::expected<std::shared_ptr<const TestDisk>, std::string> TestDisk::of_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  struct stat status {};
  void* at = MAP_FAILED;
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    at = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  // The error text is taken before close so that close cannot overwrite errno from fstat or mmap.
  std::string failure = at == MAP_FAILED ? (status.st_size > 0 ? std::strerror(errno) : "empty") : "";
  ::close(fd);
  if (!failure.empty()) return std::unexpected(fmt::format("{}: {}", path, failure));
  auto size = static_cast<std::size_t>(status.st_size);
  // The constructor still builds the page pool, from seed 0; size and file span are then set by
  // hand.
  auto disk = std::shared_ptr<TestDisk>(new TestDisk(0, 0));
  disk->size_ = size;
  // The mapping lives as long as the disk and is unmapped with its original length when the disk
  // is destroyed; `file_` points into it.
  disk->mapping_ = std::shared_ptr<const void>(at, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
  disk->file_ = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(at), size);
  return disk;
}

// Each page is filled from its own seed-derived state, 8 bytes at a time, then gets one zero run
// of 4096 to 32768 bytes inclusive. For a length of 10000, the start lies in 0 to 55536, so the
// run always fits inside the granule.
TestDisk::TestDisk(std::uint64_t size, std::uint64_t seed)
    : size_(size), seed_(seed), pool_(static_cast<std::size_t>(pages) * granule) {
  for (int p = 0; p < pages; ++p) {
    std::uint64_t state = seed ^ (0x6a09e667f3bcc909ull * static_cast<std::uint64_t>(p + 1));
    std::uint8_t* base = pool_.data() + static_cast<std::size_t>(p) * granule;
    for (std::uint32_t i = 0; i < granule; i += 8) {
      std::uint64_t word = splitmix(state);
      std::memcpy(base + i, &word, 8);
    }
    auto length = static_cast<std::uint32_t>(4096 + splitmix(state) % (32768 - 4096 + 1));
    auto first = static_cast<std::uint32_t>(splitmix(state) % (granule - length + 1));
    std::memset(base + first, 0, length);
    holes_[static_cast<std::size_t>(p)] = {first, first + length};
  }
}

// Nothing is stored per granule: the hash is recomputed on each call. A clear top bit gives a zero
// granule (about half of them); otherwise the page is h mod 64.
int TestDisk::page_of(std::uint64_t granule_index) const {
  std::uint64_t state = seed_ ^ (granule_index * 0xd1b54a32d192ed03ull);
  std::uint64_t h = splitmix(state);
  if ((h >> 63) == 0) return -1;
  return static_cast<int>(h % pages);
}

// Performs no range check: `index` must be 0 to 63.
std::span<const std::uint8_t> TestDisk::page(int index) const {
  return {pool_.data() + static_cast<std::size_t>(index) * granule, granule};
}

std::pair<std::uint32_t, std::uint32_t> TestDisk::page_hole(int index) const {
  return holes_[static_cast<std::size_t>(index)];
}

// A file disk is copied straight from the mapping; a generated disk is filled piece by piece, with
// memset for zero granules.
void TestDisk::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (file_) {
    std::memcpy(out.data(), file_->data() + offset, out.size());
    return;
  }
  std::uint8_t* at = out.data();
  for_each_piece(offset, out.size(), [&](const Piece& piece) {
    if (piece.page < 0) {
      std::memset(at, 0, piece.length);
    } else {
      std::memcpy(at, page(piece.page).data() + piece.page_offset, piece.length);
    }
    at += piece.length;
  });
}

std::vector<std::uint8_t> TestDisk::bytes(std::uint64_t offset, std::size_t length) const {
  std::vector<std::uint8_t> out(length);
  read(offset, out);
  return out;
}

// Hashes piece by piece without building the disk in memory, feeding zero pieces from one shared
// zero granule.
std::string TestDisk::sha256_hex() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  static const std::vector<std::uint8_t> zeros(granule);
  for_each_piece(0, size_, [&](const Piece& piece) {
    const std::uint8_t* from = piece.page < 0 ? zeros.data() : page(piece.page).data() + piece.page_offset;
    EVP_DigestUpdate(ctx.get(), from, piece.length);
  });
  std::array<std::uint8_t, 32> digest{};
  EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// ftruncate sets the full size first, so zero granules are never written and stay holes in the
// file; only page pieces are written, each at its own offset.
std::expected<void, std::string> TestDisk::write_image(const std::string& path) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  std::string failure;
  if (::ftruncate(fd, static_cast<off_t>(size_)) != 0) failure = std::strerror(errno);
  if (failure.empty()) {
    for_each_piece(0, size_, [&](const Piece& piece) {
      // for_each_piece cannot be stopped early, so after a failure the remaining pieces are
      // skipped here.
      if (piece.page < 0 || !failure.empty()) return;
      const std::uint8_t* from = page(piece.page).data() + piece.page_offset;
      std::size_t done = 0;
      while (done < piece.length) {
        // Retries after EINTR and continues after short writes until the whole piece is written.
        ssize_t n = ::pwrite(fd, from + done, piece.length - done, static_cast<off_t>(piece.offset + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          failure = std::strerror(errno);
          return;
        }
        done += static_cast<std::size_t>(n);
      }
    });
  }
  // A close error is reported only when nothing failed before it.
  if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  if (!failure.empty()) return std::unexpected(fmt::format("{}: {}", path, failure));
  return {};
}

ChunkEncoder::ChunkEncoder(std::shared_ptr<const TestDisk> disk) : disk_(std::move(disk)), zeros_(TestDisk::granule) {}

// Zero granules use slot 64, after the 64 pages; call_once deflates each slot once even when
// several threads ask together.
const ChunkEncoder::Deflated& ChunkEncoder::whole_granule(int page) const {
  auto slot = static_cast<std::size_t>(page < 0 ? TestDisk::pages : page);
  std::call_once(once_[slot], [&] {
    std::span<const std::uint8_t> in = page < 0 ? std::span<const std::uint8_t>(zeros_) : disk_->page(page);
    Deflated& entry = cache_[slot];
    raw_deflate_append(in, entry.raw);
    entry.adler = static_cast<std::uint32_t>(adler32(1, in.data(), static_cast<uInt>(in.size())));
  });
  return cache_[slot];
}

void ChunkEncoder::append(std::uint32_t code, std::uint64_t offset, std::uint32_t size,
                          std::vector<std::uint8_t>& out) const {
  // Zlib chunks of a file disk are cached by (offset, size) under the mutex, and the mutex is held
  // while compressing, so concurrent callers wait; other codes are encoded afresh each time.
  if (auto file = disk_->file_bytes()) {
    if (code != 1) {
      append_file_range(code, file->subspan(offset, size), out);
      return;
    }
    std::lock_guard lock(file_zlib_mutex_);
    auto [slot, made] = file_zlib_.try_emplace({offset, size});
    if (made) append_file_range(code, file->subspan(offset, size), slot->second);
    out.insert(out.end(), slot->second.begin(), slot->second.end());
    return;
  }
  // Any code other than 1 or 3 yields raw bytes.
  switch (code) {
    case 1: append_zlib(offset, size, out); return;
    case 3: append_skipz(offset, size, out); return;
    default: append_none(offset, size, out); return;
  }
}

std::uint32_t ChunkEncoder::append_chunk(std::uint32_t code, std::uint64_t offset, std::uint32_t size,
                                         std::vector<std::uint8_t>& out) const {
  std::size_t start = out.size();
  append(code, offset, size, out);
  // The encoding is kept only when it is strictly shorter than the range. For example, skipz of a
  // page piece lying wholly outside the hole costs 16 bytes more than the range, so it is dropped
  // and the range goes raw as code 0.
  if (code == 0 || out.size() - start < size) return code;
  out.resize(start);
  append_none(offset, size, out);
  return 0;
}

void ChunkEncoder::append_none(std::uint64_t offset, std::uint32_t size, std::vector<std::uint8_t>& out) const {
  std::size_t start = out.size();
  out.resize(start + size);
  disk_->read(offset, std::span<std::uint8_t>(out.data() + start, size));
}

// Every piece ends on a byte boundary in a non-final block, so the pieces join into one deflate
// stream. For example, offset 32768 with size 131072 gives a half granule deflated now, a whole
// granule from the cache, and another half deflated now.
void ChunkEncoder::append_zlib(std::uint64_t offset, std::uint32_t size, std::vector<std::uint8_t>& out) const {
  // A zlib header for the fastest level, the deflated pieces one after the other, an empty final fixed block, and
  // the Adler-32 of the whole range, combined from the pieces'.
  out.push_back(0x78);
  out.push_back(0x01);
  // adler32 with a null buffer returns the checksum's starting value, 1.
  auto adler = static_cast<uLong>(adler32(0, nullptr, 0));
  disk_->for_each_piece(offset, size, [&](const TestDisk::Piece& piece) {
    if (piece.length == TestDisk::granule) {
      const Deflated& whole = whole_granule(piece.page);
      out.insert(out.end(), whole.raw.begin(), whole.raw.end());
      adler = adler32_combine(adler, whole.adler, static_cast<z_off_t>(piece.length));
      return;
    }
    const std::uint8_t* from = piece.page < 0 ? zeros_.data() : disk_->page(piece.page).data() + piece.page_offset;
    std::span<const std::uint8_t> in(from, piece.length);
    raw_deflate_append(in, out);
    adler =
        adler32_combine(adler, adler32(1, in.data(), static_cast<uInt>(in.size())), static_cast<z_off_t>(piece.length));
  });
  out.push_back(0x03);
  out.push_back(0x00);
  // The zlib trailer stores the Adler-32 with its high byte first.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
}

void ChunkEncoder::append_skipz(std::uint64_t offset, std::uint32_t size, std::vector<std::uint8_t>& out) const {
  SkipzWriter skipz(size, out);
  disk_->for_each_piece(offset, size, [&](const TestDisk::Piece& piece) {
    // A zero granule adds no segment at all; its bytes are implied by the decoded length.
    if (piece.page < 0) return;
    auto [hole_first, hole_end] = disk_->page_hole(piece.page);
    const std::uint8_t* base = disk_->page(piece.page).data();
    // `at` is the piece's position within the chunk, and segment offsets are relative to the range
    // start.
    auto at = static_cast<std::uint32_t>(piece.offset - offset);
    std::uint32_t first = piece.page_offset;
    std::uint32_t end = piece.page_offset + piece.length;
    // The data before the hole, then after it.
    std::uint32_t a_end = std::min(end, hole_first);
    // For a whole page piece with the hole at [10000, 20000), this gives runs (0, 10000) and
    // (20000, 45536). A hole lying wholly outside the piece leaves one run covering the whole
    // piece.
    if (first < a_end) skipz.add_run(at, base + first, a_end - first);
    std::uint32_t b_first = std::max(first, hole_end);
    if (b_first < end) skipz.add_run(at + (b_first - first), base + b_first, end - b_first);
  });
}

// Real file bytes have no pages to reuse: each range is deflated on its own at the fastest level, and skipz leaves
// out the 512-byte sectors that are all zero.
void ChunkEncoder::append_file_range(std::uint32_t code, std::span<const std::uint8_t> in,
                                     std::vector<std::uint8_t>& out) const {
  // Zlib here is a complete stream from compress2 at level 1, with its own header and trailer.
  if (code == 1) {
    std::size_t start = out.size();
    uLongf length = compressBound(static_cast<uLong>(in.size()));
    out.resize(start + length);
    if (compress2(out.data() + start, &length, in.data(), static_cast<uLong>(in.size()), 1) != Z_OK) {
      throw std::runtime_error("compress2");
    }
    out.resize(start + length);
  } else if (code == 3) {
    SkipzWriter skipz(static_cast<std::uint32_t>(in.size()), out);
    constexpr std::size_t sector = 512;
    // Each nonzero sector is a run; adjacent ones merge in add_run. The last sector may be shorter
    // than 512 bytes.
    for (std::size_t at = 0; at < in.size(); at += sector) {
      std::size_t length = std::min(sector, in.size() - at);
      const std::uint8_t* data = in.data() + at;
      if (std::any_of(data, data + length, [](std::uint8_t b) { return b != 0; })) {
        skipz.add_run(static_cast<std::uint32_t>(at), data, static_cast<std::uint32_t>(length));
      }
    }
  } else {
    out.insert(out.end(), in.begin(), in.end());
  }
}

}  // namespace quenlox::testing
