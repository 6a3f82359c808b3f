// Nothing the host announces is allocated before its limit is checked: this program's operator new records the
// largest single allocation while a probe is armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "nfc/reads.hpp"
#include "nfc/records.hpp"
#include "support/nfc_peer.hpp"
#include "support/scripted_stream.hpp"

namespace {

std::atomic<bool> armed{false};
std::atomic<std::size_t> largest{0};

}  // namespace

// The replacement pair is malloc and free underneath; optimising builds see the inlined pair and warn wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (armed.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace quenlox {
namespace {

using testing::ScriptedStream;
using namespace testing::nfc_peer;

// The largest single allocation made by `run`.
template <class Run>
std::size_t largest_allocation(Run run) {
  largest = 0;
  armed = true;
  run();
  armed = false;
  return largest.load();
}

constexpr std::size_t kLimit = 1048576;

TEST(AllocationLimit, AnnouncementsAboveTheLimitAllocateNothingOfTheirSize) {
  for (std::uint32_t announced : {std::uint32_t{1048577}, std::uint32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(announced);
    const std::vector<ReadRequest> in_flight = {{0, {7, 44, 4}, 512}};
    Bytes wire_too_long = read_reply(4, {0, 0, 0, 512, 0, 512}, {});
    set_u32(wire_too_long, 16 + 36, announced);
    Bytes error_text_too_long = error_record(4, 1, "");
    set_u32(error_text_too_long, 16 + 12, announced);
    for (const Bytes& host : {header(7, announced, 4), wire_too_long, error_text_too_long}) {
      auto [client, peer] = scripted_client(host, false, 5);
      bool failed = false;
      EXPECT_LT(largest_allocation([&] { failed = !receive_read_reply(client, in_flight).has_value(); }), kLimit);
      EXPECT_TRUE(failed);
    }

    Bytes legacy_text_too_long = legacy_error(1, {});
    set_u32(legacy_text_too_long, 12, announced);
    ScriptedStream peer(legacy_text_too_long);
    EXPECT_LT(largest_allocation([&] { (void)expect_legacy_message(peer, 24, "close"); }), kLimit);
  }
}

TEST(AllocationLimit, TheLimitItselfIsAllocatedOnce) {
  ScriptedStream peer(Bytes(kLimit, 0));
  std::size_t size = 0;
  EXPECT_EQ(largest_allocation([&] { size = read_bounded_payload(peer, 7, kLimit)->size(); }), kLimit);
  EXPECT_EQ(size, kLimit);
}

}  // namespace
}  // namespace quenlox
