// The serve loop over a host that answers its reads with chunks of its own choosing: any read in flight, any offset
// and size, none, zlib or skipz, in any order, empty chunks, chunks that do not fit, garbage and failures. Every reply
// written must be whole and hold exactly the disk's bytes, or be an error reply; each request is answered at most
// once, and a run that ends well has answered them all. When the input's bytes run out the host goes on honestly, so
// that every run ends, most of them with replies to check.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "serve/serve_loop.hpp"

namespace {

using namespace quenlox;

constexpr std::uint64_t kMib = 1048576;

// The disk: a byte that depends on its offset and is never zero, but for runs of zeros that skipz leaves out. A byte
// of a reply that no chunk filled shows, whether the buffer was new (whatever the allocator left there, mostly zeros)
// or reused (an earlier reply's bytes).
std::uint8_t disk_byte(std::uint64_t offset) {
  if ((offset >> 11) % 5 == 3) return 0;
  return static_cast<std::uint8_t>(((offset * 0x9E3779B97F4A7C15u) >> 56) | 1);
}

std::vector<std::uint8_t> disk_bytes(std::uint64_t offset, std::uint32_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::uint32_t i = 0; i < size; ++i) out[i] = disk_byte(offset + i);
  return out;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> zlib_encode(const std::vector<std::uint8_t>& plain, int level) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), level) != Z_OK) std::abort();
  out.resize(size);
  return out;
}

// Segments of `piece` bytes that leave out the all-zero ones; with `again`, each segment comes twice.
std::vector<std::uint8_t> skipz_encode(const std::vector<std::uint8_t>& plain, std::uint32_t piece, bool again) {
  std::vector<std::uint8_t> out;
  put32(out, static_cast<std::uint32_t>(plain.size()));
  put32(out, 0xDEADBEEF);
  for (std::uint32_t at = 0; at < plain.size(); at += piece) {
    const std::uint32_t n = std::min<std::uint32_t>(piece, static_cast<std::uint32_t>(plain.size()) - at);
    const auto begin = plain.begin() + at;
    if (std::all_of(begin, begin + n, [](std::uint8_t b) { return b == 0; })) continue;
    for (int copy = 0; copy < (again ? 2 : 1); ++copy) {
      put32(out, at);
      put32(out, n);
      out.insert(out.end(), begin, begin + n);
    }
  }
  return out;
}

// Disk ranges whose chunks carried bytes of the host's own making; the replies' bytes there are not compared.
using Tainted = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The parts of each read (by sequence number) that the host has not sent yet, start to end.
using Unsent = std::map<std::uint32_t, std::uint32_t>;

void take_range(Unsent& unsent, std::uint32_t start, std::uint32_t end) {
  auto it = unsent.upper_bound(start);
  if (it != unsent.begin()) --it;
  while (it != unsent.end() && it->first < end) {
    const auto [from, to] = *it;
    it = unsent.erase(it);
    if (to <= start) continue;
    if (from < start) unsent.emplace(from, start);
    if (to > end) unsent.emplace(end, to);
  }
}

class FuzzHost final : public HostReads {
 public:
  FuzzHost(FuzzedDataProvider& input, Tainted& tainted)
      : input_(input), tainted_(tainted), random_(input.ConsumeIntegral<std::uint32_t>()) {}

  std::expected<ReadRequest, NfcError> send_read_request(std::uint64_t, std::uint64_t offset, std::uint32_t length,
                                                         std::uint32_t) override {
    if (input_.remaining_bytes() != 0 && input_.ConsumeIntegral<std::uint8_t>() == 0xFF) {
      return std::unexpected(NfcError::io("record", IoError::from_errno(ECONNRESET)));
    }
    const std::uint32_t sequence = next_sequence_++;
    unsent_[sequence] = Unsent{{0, length}};
    return ReadRequest{offset, RecordHeader{7, 44, sequence}, length};
  }

  std::expected<Chunk, NfcError> receive_read_reply(std::span<const ReadRequest> in_flight,
                                                    const ChunkDestination* destination) override {
    if (in_flight.empty()) std::abort();
    // Once the input's bytes are spent, the host goes on honestly, its choices drawn from a seed of the input.
    const bool spent = input_.remaining_bytes() == 0;
    const std::uint8_t op = spent ? static_cast<std::uint8_t>(0x40 | (random_() & 0x3F)) : pick<std::uint8_t>(0, 0xFF);
    if (op == 0xFF) return std::unexpected(NfcError::closed("record"));
    if (op == 0xFE) {
      // A chunk for a read that is not in flight.
      Chunk chunk;
      chunk.index = in_flight.size() + pick<std::size_t>(0, 2);
      chunk.header = ChunkHeader{0, 512, 0, 512, 0};
      chunk.data.assign(512, 0);
      return chunk;
    }
    const std::size_t index = pick<std::size_t>(0, in_flight.size() - 1);
    const ReadRequest& read = in_flight[index];
    Unsent& unsent = unsent_[read.header.sequence];
    const std::uint32_t encoding = op & 3;
    // The most a chunk may hold: 16 bytes, 512, the whole read, or the rest of the part it begins in.
    const std::uint32_t most = std::array<std::uint32_t, 4>{16, 512, read.length, read.length}[(op >> 2) & 3];

    switch (op >> 4) {
      case 0: {
        // Any offset and size within the read, or past it; the bytes are the disk's at the place the chunk claims.
        const std::uint32_t at = pick<std::uint32_t>(0, read.length);
        const std::uint32_t size =
            (op & 0x0C) == 0x0C ? pick<std::uint32_t>(0, 0xFFFFFFFF) : pick<std::uint32_t>(0, most);
        if (size > read.length - at) return garbage(index, read, at, size);
        take_range(unsent, at, at + size);
        return honest(index, read, at, size, encoding, destination);
      }
      case 1: {
        // An empty chunk anywhere in the read, or just past it.
        const std::uint32_t at = pick<std::uint32_t>(0, read.length + 1);
        return honest(index, read, at, 0, encoding, destination);
      }
      case 2: {
        // A chunk that names another read.
        Chunk chunk = *honest(index, read, 0, 0, 0, nullptr);
        if ((op & 1) != 0) {
          chunk.header.base_offset += pick<std::uint64_t>(1, kMib);
        } else {
          chunk.header.total_length ^= pick<std::uint32_t>(1, 0xFFFFFFFF);
        }
        return chunk;
      }
      case 3: {
        // Bytes of the host's own making, in any encoding.
        const std::uint32_t at = pick<std::uint32_t>(0, read.length);
        return garbage(index, read, at, pick<std::uint32_t>(0, std::min(most, read.length - at)));
      }
      default: {
        // A part not sent yet, from a place of the host's choosing on.
        if (unsent.empty()) {
          // Only after a chunk that the serve loop must have refused; the honest host has nothing left to send.
          if (spent) return std::unexpected(NfcError::closed("record"));
          return honest(index, read, read.length, 0, encoding, destination);
        }
        const std::uint32_t near = pick<std::uint32_t>(0, read.length - 1);
        auto gap = unsent.upper_bound(near);
        if (gap != unsent.begin() && std::prev(gap)->second > near) --gap;
        if (gap == unsent.end()) gap = unsent.begin();
        const auto [start, end] = *gap;
        const std::uint32_t from = std::clamp(near, start, end - 1);
        const std::uint32_t size =
            (op & 0x0C) == 0x0C ? end - from : std::min(end - from, pick<std::uint32_t>(1, most));
        take_range(unsent, from, from + size);
        return honest(index, read, from, size, encoding, destination);
      }
    }
  }

 private:
  // A number in lo .. hi from the input while it lasts, else from the seeded draws.
  template <typename T>
  T pick(T lo, T hi) {
    if (input_.remaining_bytes() != 0) return input_.ConsumeIntegralInRange<T>(lo, hi);
    const std::uint64_t span = static_cast<std::uint64_t>(hi - lo);
    const std::uint64_t draw = std::uint64_t{random_()} << 31 ^ random_();
    return static_cast<T>(lo + (span == UINT64_MAX ? draw : draw % (span + 1)));
  }

  // The disk's own bytes at `at` of the read, encoded: 0 none, 1 zlib, 2 skipz, 3 none sent with the skipz code.
  std::expected<Chunk, NfcError> honest(std::size_t index, const ReadRequest& read, std::uint32_t at,
                                        std::uint32_t size, std::uint32_t encoding,
                                        const ChunkDestination* destination) {
    Chunk chunk;
    chunk.index = index;
    chunk.header = ChunkHeader{read.offset, read.length, at, size, chunk_code::kNone};
    std::vector<std::uint8_t> plain = disk_bytes(read.offset + at, size);
    // A raw chunk sent with the skipz code is taken as skipz when its first word happens to be its size.
    const bool raw_skipz =
        encoding == 3 &&
        (size < 4 || (plain[0] | plain[1] << 8 | plain[2] << 16 | std::uint32_t{plain[3]} << 24) != size);
    if (encoding == 1) {
      chunk.header.compression = chunk_code::kZlib;
      plain = zlib_encode(plain, pick<int>(0, 9));
    } else if (encoding == 2) {
      chunk.header.compression = chunk_code::kSkipz;
      plain = skipz_encode(plain, pick<std::uint32_t>(1, 4096), pick<int>(0, 1) != 0);
    } else if (raw_skipz) {
      chunk.header.compression = chunk_code::kSkipz;
    }
    if (chunk.header.compression == chunk_code::kNone && destination != nullptr && size != 0) {
      // As the NFC client does: straight into the reply, when the serve loop offers a place; a stream that ends
      // half-way leaves half of it there.
      std::span<std::uint8_t> into = (*destination)(index, chunk.header);
      if (into.size() == size) {
        if (input_.remaining_bytes() != 0 && input_.ConsumeIntegral<std::uint8_t>() == 0xFF) {
          std::memcpy(into.data(), plain.data(), size / 2);
          return std::unexpected(NfcError::closed("record"));
        }
        std::memcpy(into.data(), plain.data(), size);
        chunk.placed = true;
        return chunk;
      }
    }
    chunk.data.assign(plain.begin(), plain.end());
    return chunk;
  }

  // Wire bytes from the input under a header that claims `size` bytes at `at`; should they decode, whatever they
  // hold stands in the reply.
  std::expected<Chunk, NfcError> garbage(std::size_t index, const ReadRequest& read, std::uint32_t at,
                                         std::uint32_t size) {
    tainted_.emplace_back(read.offset, read.offset + read.length);
    take_range(unsent_[read.header.sequence], at, at + std::min(size, read.length - at));
    Chunk chunk;
    chunk.index = index;
    chunk.header = ChunkHeader{read.offset, read.length, at, size, pick<std::uint32_t>(0, 4)};
    std::vector<std::uint8_t> wire = input_.ConsumeBytes<std::uint8_t>(pick<std::size_t>(0, 256));
    if (chunk.header.compression == chunk_code::kSkipz && pick<int>(0, 1) != 0) {
      // A skipz header that matches, so that the segments are read.
      std::vector<std::uint8_t> head;
      put32(head, size);
      wire.insert(wire.begin(), head.begin(), head.end());
    }
    chunk.data.assign(wire.begin(), wire.end());
    return chunk;
  }

  FuzzedDataProvider& input_;
  Tainted& tainted_;
  std::map<std::uint32_t, Unsent> unsent_;
  std::minstd_rand random_;
  std::uint32_t next_sequence_ = 4;
};

struct Request {
  NbdRequest request;
  bool answered = false;
};

// The NBD client: parses every reply written and holds it against its request and the disk.
class Client final : public Stream {
 public:
  Client(std::vector<Request>& requests, const Tainted& tainted, std::optional<std::size_t> fail_at)
      : requests_(requests), tainted_(tainted), fail_at_(fail_at) {}

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t>) override { return 0; }
  std::expected<void, IoError> flush() override { return {}; }

  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
    // Nothing is written after a write has failed.
    if (failed_) std::abort();
    if (fail_at_ && writes_++ == *fail_at_) {
      failed_ = true;
      return std::unexpected(IoError::from_errno(EPIPE));
    }
    // One reply per write, as write_to_client writes them.
    if (bytes.size() < nbd::reply_header_size) std::abort();
    std::uint32_t magic = 0, error = 0;
    std::uint64_t handle = 0;
    for (int i = 0; i < 4; ++i) magic = magic << 8 | bytes[i];
    for (int i = 4; i < 8; ++i) error = error << 8 | bytes[i];
    for (int i = 8; i < 16; ++i) handle = handle << 8 | bytes[i];
    if (magic != nbd::simple_reply_magic || handle >= requests_.size()) std::abort();
    Request& answered = requests_[handle];
    if (answered.answered) std::abort();
    answered.answered = true;
    const NbdRequest& request = answered.request;
    if (error != 0) {
      if (bytes.size() != nbd::reply_header_size) std::abort();
      if (error != nbd::eio && error != nbd::einval && error != nbd::eperm) std::abort();
      return {};
    }
    if (request.type != nbd::cmd_read || bytes.size() != nbd::reply_header_size + request.length) std::abort();
    for (std::uint32_t i = 0; i < request.length; ++i) {
      const std::uint64_t offset = request.offset + i;
      if (bytes[nbd::reply_header_size + i] == disk_byte(offset)) continue;
      const bool made_up = std::ranges::any_of(
          tainted_, [offset](const auto& range) { return range.first <= offset && offset < range.second; });
      if (!made_up) std::abort();
    }
    return {};
  }

 private:
  std::vector<Request>& requests_;
  const Tainted& tainted_;
  std::optional<std::size_t> fail_at_;
  std::size_t writes_ = 0;
  bool failed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t depth = input.ConsumeIntegralInRange<std::size_t>(1, 4);
  const std::uint64_t disk_size = input.ConsumeIntegralInRange<std::uint64_t>(1, 2 * kMib + 1000);
  std::optional<std::size_t> fail_write_at;
  if (input.ConsumeBool()) fail_write_at = input.ConsumeIntegralInRange<std::size_t>(0, 8);

  // The client's requests, in one batch: READs mostly, within the disk mostly; the handle is the request's number.
  std::vector<Request> requests;
  RequestBatch batch;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(1, 8);
  for (std::size_t i = 0; i < count; ++i) {
    NbdRequest request;
    request.handle = i;
    const std::uint8_t kind = input.ConsumeIntegral<std::uint8_t>();
    request.type = kind < 0xF0 ? nbd::cmd_read : static_cast<std::uint16_t>(kind & 7);
    request.flags = kind == 0xEF ? 1 : 0;
    request.offset = input.ConsumeIntegralInRange<std::uint64_t>(0, disk_size + 600);
    request.length = kind == 0xEE ? input.ConsumeIntegral<std::uint32_t>()
                                  : input.ConsumeIntegralInRange<std::uint32_t>(0, 2 * kMib + 1000);
    requests.push_back({request});
    batch.emplace_back(request);
    if (request.type == nbd::cmd_disc) break;
  }

  Tainted tainted;
  FuzzHost host(input, tainted);
  Client client(requests, tainted, fail_write_at);
  auto [sender, receiver] = RequestChannel::make();
  if (!sender.send(std::move(batch))) std::abort();
  // The reader has nothing more to send: the channel closes once the batch is taken.
  std::optional<RequestChannel::Sender> gone(std::move(sender));
  gone.reset();
  ServeState state{.pending = {},
                   .client = host,
                   .depth = depth,
                   .disk_handle = 1,
                   .size = disk_size,
                   .transcript = Transcript{},
                   .compression = Compression::Skipz};
  auto served = serve_requests(state, receiver, client);
  if (served) {
    // Success is a disconnect with every request before it answered.
    for (const Request& request : requests) {
      if (request.request.type != nbd::cmd_disc && !request.answered) std::abort();
    }
  } else {
    (void)served.error().message();
  }
  return 0;
}
