// What libdeflate alone needs to decode the zlib chunks that the test host sends, as a yardstick for
// `quenlox serve --compression zlib`.
//
// The test host's chunk encoder makes the zlib chunk of every 1 MiB read of the disk (the test host's computed disk
// of --disk-size bytes and --seed, or the bytes of --disk-file), and each is decoded with libdeflate's whole-buffer
// zlib decompressor into one reused buffer; a range that the host sends raw, as deflating would not shrink it, costs
// nothing. Only the decoding is timed, on this thread's CPU clock. Prints the CPU seconds per GiB of the disk.
//
//     decode_floor (--disk-size BYTES [--seed N] | --disk-file PATH)

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libdeflate.h>

#include "support/nfc_host.hpp"

namespace {

using quenlox::testing::ChunkEncoder;
using quenlox::testing::TestDisk;

constexpr std::uint32_t kReadLength = 1 << 20;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "decode_floor: %s\n", what.c_str());
  std::exit(1);
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 0;
  std::uint64_t seed = 1;
  std::string file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--disk-size") {
      size = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (arg == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (arg == "--disk-file") {
      file = argv[i + 1];
    } else {
      fail("usage: decode_floor (--disk-size BYTES [--seed N] | --disk-file PATH)");
    }
  }
  std::shared_ptr<const TestDisk> disk;
  if (file.empty()) {
    disk = std::make_shared<const TestDisk>(size, seed);
  } else {
    auto mapped = TestDisk::of_file(file);
    if (!mapped) fail(mapped.error());
    disk = std::move(*mapped);
  }
  if (disk->size() == 0) fail("an empty disk");
  const ChunkEncoder encoder(disk);
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> decompressor(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!decompressor) fail("no decompressor");

  std::vector<std::uint8_t> chunk;
  std::vector<std::uint8_t> out(kReadLength, 0);
  double cpu = 0;
  for (std::uint64_t offset = 0; offset < disk->size(); offset += kReadLength) {
    auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadLength, disk->size() - offset));
    chunk.clear();
    if (encoder.append_chunk(1, offset, length, chunk) != 1) continue;
    double before = thread_cpu_seconds();
    auto result = libdeflate_zlib_decompress(decompressor.get(), chunk.data(), chunk.size(), out.data(), length, nullptr);
    cpu += thread_cpu_seconds() - before;
    if (result != LIBDEFLATE_SUCCESS) fail("a chunk does not decode");
  }
  std::printf("cpu %.3f\n", cpu / (static_cast<double>(disk->size()) / static_cast<double>(1ull << 30)));
  return 0;
}
