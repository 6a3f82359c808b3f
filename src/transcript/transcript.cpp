/*
 * Formats the verbose lines and writes each to standard error in one write under a process-wide
 * reentrant lock. Transcript's methods test enabled before formatting, so a disabled transcript
 * builds no text. The transcript_text functions return the same texts without writing them.
 */
#include "transcript/transcript.hpp"

#include <cstdio>
#include <limits>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "transport/socket.hpp"
#include "transport/text.hpp"

namespace quenlox {

namespace {

// 128-bit, so that seconds x 1000 never overflows before it is printed.
__extension__ typedef unsigned __int128 u128;

// A function-local static, so the lock exists before its first use from any thread; it is
// recursive so that a thread already holding it can write a line again.
std::recursive_mutex& stderr_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Builds the decimal digits by prepending the lowest one on each pass; the do-while gives "0" for
// zero, where a while loop would leave the text empty.
std::string u128_text(u128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

void write_stderr_line(std::string_view text) {
  // The text and its newline leave in one write, so that no other writer splits the line.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::lock_guard guard(stderr_lock());
  // A failed write loses the rest of the line.
  (void)write_to_fd(STDERR_FILENO, line);
}

namespace transcript_text {

std::string negotiated(std::string_view label, ProtocolVersion version, CipherSuite suite) {
  return fmt::format("{} tls {} {}", label, protocol_version_text(version), cipher_suite_text(suite));
}

std::string timed_call(std::string_view name, std::uint16_t status, std::uint64_t seconds, std::uint32_t nanos) {
  // Nanoseconds are truncated to whole milliseconds: 2 s and 345678901 ns give 2000 + 345 = 2345
  // ms.
  u128 millis = static_cast<u128>(seconds) * 1000u + nanos / 1'000'000u;
  return fmt::format("{}: {} in {} ms", name, status, u128_text(millis));
}

std::string summary(std::uint64_t bytes_served, std::uint64_t wire_bytes, std::uint64_t host_reads,
                    std::uint64_t seconds, std::uint32_t nanos) {
  // For example, 3 s and 250000000 ns make 3.25, which prints as 3.2, since 3.25 is exact in
  // binary and the tie goes to even.
  double elapsed = static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
  // printf's %.1f rounds the exact binary value, ties to even.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", elapsed);
  return fmt::format("summary: bytes served {}, wire bytes {}, host reads {}, elapsed {} s", bytes_served, wire_bytes,
                     host_reads, text);
}

std::string greeting(const std::vector<std::string>& features) {
  return fmt::format("greeting: {}", quoted_bare_list(features));
}

std::string progress(std::uint64_t bytes_served, std::uint64_t wire_bytes, std::uint64_t data_bytes,
                     std::size_t depth) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The ratio is kept in hundredths; a wire count above max / 100 saturates to max instead of
  // wrapping when it is multiplied.
  std::uint64_t scaled = wire_bytes > max / 100 ? max : wire_bytes * 100;
  // With no decoded bytes yet it divides by 1; wire 150 and data 200 give 15000 / 200 = 75,
  // printed as 0.75.
  std::uint64_t ratio = scaled / (data_bytes == 0 ? 1 : data_bytes);
  // Served bytes are truncated to whole GiB, so anything under 1 GiB shows as 0.
  return fmt::format("progress: served {} GiB, compression ratio {}.{:02}, depth {}", bytes_served >> 30, ratio / 100,
                     ratio % 100, depth);
}

}  // namespace transcript_text

void Transcript::line(std::string_view text) const {
  if (enabled) write_stderr_line(text);
}

void Transcript::handshake_sent(std::uint32_t type) const {
  if (enabled) line(fmt::format("> handshake type {}", type));
}

void Transcript::handshake_received(std::uint32_t type) const {
  if (enabled) line(fmt::format("< handshake type {}", type));
}

void Transcript::negotiated(std::string_view label, ProtocolVersion version, CipherSuite suite) const {
  if (enabled) line(transcript_text::negotiated(label, version, suite));
}

void Transcript::timed_call(std::string_view name, std::uint16_t status, std::uint64_t seconds,
                            std::uint32_t nanos) const {
  if (enabled) line(transcript_text::timed_call(name, status, seconds, nanos));
}

void Transcript::sent(std::string_view dialogue_line) const {
  if (enabled) line(fmt::format("> {}", dialogue_line));
}

void Transcript::received(std::string_view dialogue_line) const {
  // Received lines are host text and go through quoted_bare to escape control characters; sent
  // lines are written as given.
  if (enabled) line(fmt::format("< {}", quoted_bare(dialogue_line)));
}

void Transcript::nbd_export(std::uint64_t size) const {
  if (enabled) line(fmt::format("nbd export: {} bytes", size));
}

void Transcript::opened(std::uint64_t capacity, std::uint32_t sector_size) const {
  if (enabled) line(fmt::format("open: {} bytes, sector size {}", capacity, sector_size));
}

void Transcript::summary(std::uint64_t bytes_served, std::uint64_t wire_bytes, std::uint64_t host_reads,
                         std::uint64_t seconds, std::uint32_t nanos) const {
  if (enabled) line(transcript_text::summary(bytes_served, wire_bytes, host_reads, seconds, nanos));
}

void Transcript::greeting(const std::vector<std::string>& features) const {
  if (enabled) line(transcript_text::greeting(features));
}

void Transcript::progress(std::uint64_t bytes_served, std::uint64_t wire_bytes, std::uint64_t data_bytes,
                          std::size_t depth) const {
  if (enabled) line(transcript_text::progress(bytes_served, wire_bytes, data_bytes, depth));
}

}  // namespace quenlox
