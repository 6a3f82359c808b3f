// The PEM reader over arbitrary text, handed to it in pieces of a fuzzed size with interruptions on the way: it must
// read the same sections and errors as from the whole text at once, and pem_certificates must agree with it. Now and
// then the input is taken as DER bytes instead and written as a well-formed certificate section, which must read
// back as exactly those bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transport/pem.hpp"

namespace {

using namespace quenlox;

using Bytes = std::vector<std::uint8_t>;

// What one call of PemReader::next gave: a section, a malformed section, or the end.
struct Outcome {
  std::string label;
  Bytes der;
  std::string error;
  bool end = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Every call of next until the end of the text (a malformed section does not stop the reading).
std::vector<Outcome> read_all(std::span<const std::uint8_t> text, std::size_t piece, std::uint8_t interrupt_every) {
  std::size_t calls = 0;
  PemReader reader([&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, IoError> {
    if (interrupt_every > 1 && ++calls % interrupt_every == 0) return std::unexpected(IoError::from_errno(EINTR));
    const std::size_t n = std::min({buffer.size(), text.size(), piece});
    std::copy_n(text.begin(), n, buffer.begin());
    text = text.subspan(n);
    return n;
  });
  std::vector<Outcome> out;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      // No I/O error can come from this source.
      const auto* malformed = std::get_if<PemError>(&next.error());
      if (malformed == nullptr) std::abort();
      out.push_back({{}, {}, malformed->message()});
      continue;
    }
    if (!*next) {
      out.push_back({{}, {}, {}, true});
      return out;
    }
    out.push_back({std::move((*next)->label), std::move((*next)->der), {}});
  }
}

std::string base64(const Bytes& bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = std::uint32_t{bytes[at]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[at + 1]} << 8;
    if (n > 2) group |= bytes[at + 2];
    for (std::size_t i = 0; i < 4; ++i) out += i <= n ? digits[(group >> (18 - 6 * i)) & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t mode = input.ConsumeIntegral<std::uint8_t>();
  const std::size_t piece = input.ConsumeIntegralInRange<std::size_t>(1, 300);
  const std::uint8_t interrupt_every = input.ConsumeIntegral<std::uint8_t>();

  if ((mode & 7) == 0) {
    // A certificate section of the input's bytes, its base64 broken into lines of any width, LF or CRLF.
    const std::size_t width = input.ConsumeIntegralInRange<std::size_t>(1, 100);
    const char* line_end = (mode & 8) != 0 ? "\r\n" : "\n";
    const Bytes der = input.ConsumeRemainingBytes<std::uint8_t>();
    const std::string body = base64(der);
    std::string text = "text before\n-----BEGIN CERTIFICATE-----";
    text += line_end;
    for (std::size_t at = 0; at < body.size(); at += width) text += body.substr(at, width) + line_end;
    text += "-----END CERTIFICATE-----";
    text += line_end;
    auto certificates = pem_certificates(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!certificates || certificates->size() != 1 || certificates->front() != der) std::abort();
    return 0;
  }

  const Bytes text = input.ConsumeRemainingBytes<std::uint8_t>();
  const std::vector<Outcome> whole = read_all(text, text.size() + 1, 0);
  if (read_all(text, piece, interrupt_every) != whole) std::abort();

  // pem_certificates: the certificates up to the first malformed section, which is its error.
  auto certificates = pem_certificates(text);
  std::vector<Bytes> expected;
  std::string error;
  for (const Outcome& outcome : whole) {
    if (!outcome.error.empty()) {
      error = outcome.error;
      break;
    }
    if (outcome.label == "CERTIFICATE") expected.push_back(outcome.der);
  }
  if (certificates.has_value() == !error.empty()) std::abort();
  if (certificates ? *certificates != expected : certificates.error().message() != error) std::abort();
  return 0;
}
