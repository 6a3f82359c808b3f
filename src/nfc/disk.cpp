/*
 * Opens, sizes, closes and ends a remote disk in either of the client's two dialects, chosen by
 * client.legacy. Record hosts answer through transact_record, and parse_open_reply takes the
 * handle and capacity from the open reply. Legacy hosts use fixed-size messages and report only
 * geometry, so search_capacity finds the capacity by driving probe_readable with 512-byte reads.
 * The handle from open_disk is what close_disk sends to a record host.
 */
#include "nfc/disk.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "nfc/reads.hpp"
#include "nfc/record/read_reply.hpp"
#include "nfc/record/wire.hpp"
#include "nfc/records.hpp"
#include "transport/text.hpp"

namespace quenlox {

namespace {

constexpr std::size_t kOpenRequestSize = 60;
constexpr std::uint32_t kOpenMode = 2;
constexpr std::uint32_t kOpenFlags = 30;
// Length of every probe read, and the granularity of the capacity the search finds.
constexpr std::uint32_t kProbeLength = 512;
// The host's error code for a read past the disk's end.
constexpr std::uint64_t kPastEnd = 17;
// Readable probes allowed while doubling upward, against a host that never reports the end.
constexpr std::uint32_t kMaxUpwardProbes = 55;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::string open_context(std::string_view path) { return fmt::format("open {}", quoted(path)); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  // An overflowing product becomes the maximum, so a huge geometry stays huge rather than wrapping
  // to a small value.
  if (__builtin_mul_overflow(a, b, &product)) return kU64Max;
  return product;
}

std::expected<OpenedDisk, NfcError> open_record_disk(NfcClient& client, std::string_view path) {
  // The path length must fit the 32-bit field at offset 0 of the request.
  if (path.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(NfcError::payload_too_large("the datastore path", path.size()));
  }
  // Sixty bytes, all zero except the path length at 0, the mode at 16 and the flags at 20; the
  // path itself goes as the payload.
  std::array<std::uint8_t, kOpenRequestSize> request{};
  store_u32_le(request, 0, static_cast<std::uint32_t>(path.size()));
  store_u32_le(request, 16, kOpenMode);
  store_u32_le(request, 20, kOpenFlags);
  auto reply = transact_record(client, opcode::kOpen, request, bytes_of(path));
  if (!reply) {
    NfcError error = std::move(reply.error());
    // Only host errors gain the quoted-path context; transport and record errors keep their own.
    if (error.kind == NfcError::Kind::HostError) error.context = open_context(path);
    return std::unexpected(std::move(error));
  }
  auto parsed = parse_open_reply(*reply);
  if (!parsed) return std::unexpected(NfcError::bad_record(parsed.error()));
  if (parsed->status != 0) return std::unexpected(NfcError::open_status(std::string(path), parsed->status));
  client.transcript.opened(parsed->capacity, parsed->sector_size);
  return OpenedDisk{parsed->handle, parsed->capacity};
}

std::expected<OpenedDisk, NfcError> open_legacy_disk(NfcClient& client, std::string_view path) {
  // The length sent counts the NUL terminator, so the path must stay below the 32-bit maximum, and
  // the size reported includes that byte.
  if (path.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(NfcError::payload_too_large("the datastore path", std::uint64_t{path.size()} + 1));
  }
  Stream& stream = client.stream();
  auto request = legacy_message(legacy_type::kOpen);
  store_u32_le(request, 4, static_cast<std::uint32_t>(path.size() + 1));
  store_u32_le(request, 8, kOpenFlags);
  if (auto sent = write_with_context(stream, request, context_word::kRecord); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  // The path follows the fixed-size open message as a write of its own, NUL-terminated.
  std::string terminated(path);
  terminated.push_back('\0');
  if (auto sent = write_with_context(stream, bytes_of(terminated), context_word::kRecord); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto reply = expect_legacy_message(stream, legacy_type::kOpenReply, open_context(path));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The reply gives the sector size at 12 and three words at 16, 20 and 24; their product is only
  // where the search starts, and the capacity comes from probing.
  const std::uint32_t sector_size = load_u32_le(*reply, 12);
  const std::uint64_t geometry =
      geometry_bytes(sector_size, load_u32_le(*reply, 16), load_u32_le(*reply, 20), load_u32_le(*reply, 24));
  auto found = search_capacity(stream, path, geometry);
  if (!found) return std::unexpected(std::move(found.error()));
  client.transcript.line(fmt::format("open: {} bytes, sector size {}", found->capacity, sector_size));
  client.transcript.line(
      fmt::format("capacity search: {} reads from the {} bytes the geometry gives", found->probes, geometry));
  // Legacy opens return handle 0, which close_disk does not send in this dialect.
  return OpenedDisk{0, found->capacity};
}

// The failures that tell that a legacy host has closed its side of the connection.
bool connection_gone(const IoError& error) {
  // Either the classified kind or the raw OS code may carry the reset or broken pipe, so both are
  // checked.
  return error.kind == IoErrorKind::ConnectionReset || error.kind == IoErrorKind::BrokenPipe ||
         error.os_code == ECONNRESET || error.os_code == ECONNABORTED || error.os_code == EPIPE;
}

// At each step (write, flush, reply) a connection the host has already dropped counts as a
// completed end, as does a Closed error.
std::expected<void, NfcError> end_legacy_session(Stream& stream) {
  const auto request = legacy_message(legacy_type::kEnd);
  if (auto written = stream.write_all(request); !written) {
    if (connection_gone(written.error())) return {};
    return std::unexpected(NfcError::io(context_word::kRecord, std::move(written.error())));
  }
  if (auto flushed = stream.flush(); !flushed) {
    if (connection_gone(flushed.error())) return {};
    return std::unexpected(NfcError::io(context_word::kRecord, std::move(flushed.error())));
  }
  auto reply = expect_legacy_message(stream, legacy_type::kEnd, "end");
  if (reply) return {};
  NfcError& error = reply.error();
  if (error.kind == NfcError::Kind::Closed) return {};
  if (error.kind == NfcError::Kind::Io && connection_gone(error.error)) return {};
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<OpenReply, RecordError> parse_open_reply(std::span<const std::uint8_t> payload) {
  // The length check comes first, so even a failing status needs a full-size reply.
  if (payload.size() < kOpenReplySize) {
    return std::unexpected(RecordError::short_body(RecordError::Kind::ShortOpenReply, payload.size()));
  }
  OpenReply reply;
  reply.status = record_u64_at(payload, 0);
  // With a nonzero status the handle, capacity and sector size stay at their defaults.
  if (reply.status != 0) return reply;
  reply.handle = record_u64_at(payload, 8);
  reply.capacity = record_u64_at(payload, 28);
  reply.sector_size = load_u32_le(payload, 36);
  return reply;
}

std::expected<OpenedDisk, NfcError> open_disk(NfcClient& client, std::string_view path) {
  return client.legacy ? open_legacy_disk(client, path) : open_record_disk(client, path);
}

std::uint64_t geometry_bytes(std::uint32_t sector_size, std::uint32_t first, std::uint32_t second,
                             std::uint32_t third) {
  // Example: sector size 512 with words 1024, 16 and 63 gives 528,482,304 bytes.
  std::uint64_t bytes = sector_size;
  for (std::uint32_t word : {first, second, third}) bytes = saturating_multiply(bytes, word);
  return bytes;
}

std::expected<Probe, NfcError> probe_readable(Stream& stream, std::uint64_t offset) {
  const auto request = encode_legacy_read_request(offset, kProbeLength);
  if (auto sent = write_with_context(stream, request, context_word::kRecord); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  const ReadRequest read{offset, RecordHeader{legacy_type::kRead, 0, 0}, kProbeLength};
  auto chunk = read_legacy_read_reply(stream, read);
  if (chunk) return Probe::Readable;
  // Only the host's past-end code means Unreadable; any other host or transport failure aborts the
  // search.
  if (chunk.error().kind == NfcError::Kind::HostError && chunk.error().code == kPastEnd) return Probe::Unreadable;
  return std::unexpected(std::move(chunk.error()));
}

std::expected<CapacitySearch, NfcError> search_capacity(Stream& stream, std::string_view path,
                                                        std::uint64_t geometry) {
  const auto no_capacity = [&] { return std::unexpected(NfcError::no_capacity(std::string(path), geometry)); };
  CapacitySearch search;
  const auto probe = [&](std::uint64_t offset) {
    ++search.probes;
    return probe_readable(stream, offset);
  };

  // The last 512 bytes below the geometry must be readable, or there is nothing to search from.
  if (geometry < kProbeLength) return no_capacity();
  auto first = probe(geometry - kProbeLength);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first == Probe::Unreadable) return no_capacity();
  std::uint64_t lo = geometry - kProbeLength;

  // Doubling upward from G until a probe lies past the end.
  std::uint64_t hi = 0;
  std::uint64_t offset = geometry;
  std::uint64_t step = kProbeLength;
  // Offsets go G, G+1024, G+3072, G+7168 as the step doubles; each readable probe becomes the new
  // lo, and the 55-probe limit or an offset overflow ends with no capacity.
  for (std::uint32_t readable = 0;;) {
    auto upward = probe(offset);
    if (!upward) return std::unexpected(std::move(upward.error()));
    if (*upward == Probe::Unreadable) {
      hi = offset;
      break;
    }
    if (++readable == kMaxUpwardProbes) return no_capacity();
    step *= 2;
    lo = offset;
    if (__builtin_add_overflow(offset, step, &offset)) return no_capacity();
  }

  // lo is readable, hi is not, and they differ by a multiple of 512: bisect down to one probe length.
  while (hi - lo > kProbeLength) {
    // The half-gap is rounded down to a multiple of 512: a gap of 1536 gives mid = lo + 512,
    // keeping every probe aligned with lo.
    const std::uint64_t mid = lo + (((hi - lo) / 2) & ~std::uint64_t{kProbeLength - 1});
    auto middle = probe(mid);
    if (!middle) return std::unexpected(std::move(middle.error()));
    (*middle == Probe::Readable ? lo : hi) = mid;
  }
  // Example with G = 1 MiB and a disk of G + 2048 bytes, if a probe reads exactly when its 512
  // bytes end by the capacity: probes at G-512, G and G+1024 read, G+3072 does not; bisecting
  // tries G+2048 (no) and G+1536 (yes), so lo + 512 = G + 2048 after six probes.
  search.capacity = lo + kProbeLength;
  return search;
}

std::expected<void, NfcError> close_disk(NfcClient& client, std::uint64_t handle) {
  if (!client.legacy) {
    // The handle sits at offset 0 of a 16-byte request, and the reply payload is dropped.
    std::array<std::uint8_t, 16> request{};
    store_u64_le(request, 0, handle);
    auto reply = transact_record(client, opcode::kClose, request, {});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
  }
  Stream& stream = client.stream();
  // The legacy close message carries no handle; the host must answer with a message of the same
  // type.
  if (auto sent = write_with_context(stream, legacy_message(legacy_type::kClose), context_word::kRecord); !sent) {
    return sent;
  }
  auto reply = expect_legacy_message(stream, legacy_type::kClose, "close");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

std::expected<void, NfcError> end_session(NfcClient& client) {
  // A legacy end succeeds even when the host has already closed its side.
  if (client.legacy) return end_legacy_session(client.stream());
  // The record end request is 16 zero bytes, and its reply payload is dropped.
  const std::array<std::uint8_t, 16> request{};
  auto reply = transact_record(client, opcode::kEnd, request, {});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace quenlox
