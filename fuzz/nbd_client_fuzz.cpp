// Arbitrary client bytes through the negotiation and, once the client has chosen the export, the request reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "nbd/handshake.hpp"
#include "nbd/request_reader.hpp"

namespace {

using namespace quenlox;

class Bytes final : public Stream {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override {
    // Small reads, so that refills happen in the middle of headers.
    std::size_t take = std::min({buffer.size(), size_ - at_, std::size_t{37}});
    if (take > 0) std::memcpy(buffer.data(), data_ + at_, take);
    at_ += take;
    return take;
  }
  std::expected<void, IoError> write_all(std::span<const std::uint8_t>) override { return {}; }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ClientReader reader(std::make_unique<Bytes>(data, size));
  Bytes sink(nullptr, 0);
  auto outcome = nbd_handshake(reader, sink, 1 << 20, Transcript{});
  if (!outcome || *outcome != HandshakeOutcome::Go) return 0;

  auto [sender, receiver] = RequestChannel::make();
  std::thread thread(request_reader, std::move(reader), std::move(sender));
  while (auto batch = receiver.receive()) {
    if (batch->empty()) __builtin_trap();
  }
  thread.join();
  return 0;
}
