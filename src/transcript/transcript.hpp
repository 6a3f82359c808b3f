#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/tls_names.hpp"

namespace quenlox {

// Writes one whole line (the text and "\n") to standard error in one write, under the process-wide, reentrant
// standard-error lock; a failed write loses the rest of the line and is dropped.
void write_stderr_line(std::string_view text);

// The verbose sink: each operation formats one line and writes it to standard error only when enabled. What the host
// sent (dialogue lines received, greeting features) is written with its control characters escaped.
struct Transcript {
  bool enabled = false;

  void line(std::string_view text) const;

  void handshake_sent(std::uint32_t type) const;
  void handshake_received(std::uint32_t type) const;
  void negotiated(std::string_view label, ProtocolVersion version, CipherSuite suite) const;
  void timed_call(std::string_view name, std::uint16_t status, std::uint64_t seconds, std::uint32_t nanos) const;
  void sent(std::string_view dialogue_line) const;
  void received(std::string_view dialogue_line) const;
  void nbd_export(std::uint64_t size) const;
  void opened(std::uint64_t capacity, std::uint32_t sector_size) const;
  void summary(std::uint64_t bytes_served, std::uint64_t wire_bytes, std::uint64_t host_reads, std::uint64_t seconds,
               std::uint32_t nanos) const;
  void greeting(const std::vector<std::string>& features) const;
  void progress(std::uint64_t bytes_served, std::uint64_t wire_bytes, std::uint64_t data_bytes,
                std::size_t depth) const;
};

// The line texts, for tests and for the callers that format a line in place.
namespace transcript_text {
std::string negotiated(std::string_view label, ProtocolVersion version, CipherSuite suite);
std::string timed_call(std::string_view name, std::uint16_t status, std::uint64_t seconds, std::uint32_t nanos);
std::string summary(std::uint64_t bytes_served, std::uint64_t wire_bytes, std::uint64_t host_reads,
                    std::uint64_t seconds, std::uint32_t nanos);
std::string greeting(const std::vector<std::string>& features);
std::string progress(std::uint64_t bytes_served, std::uint64_t wire_bytes, std::uint64_t data_bytes, std::size_t depth);
}  // namespace transcript_text

}  // namespace quenlox
