// read_http_response over arbitrary input: the first byte picks how many bytes a read hands out and how the input
// ends (cleanly, without the TLS closing alert, or with a reset); the rest is what the host sends.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "management/http.hpp"

namespace {

class FuzzStream final : public quenlox::Stream {
 public:
  FuzzStream(std::span<const std::uint8_t> input, std::size_t max_read, std::optional<quenlox::IoError> ending)
      : input_(input), max_read_(max_read), ending_(std::move(ending)) {}

  // Once the input is spent, every further read gives the chosen ending error, or 0 for a clean
  // end, however often it is asked.
  std::expected<std::size_t, quenlox::IoError> read_some(std::span<std::uint8_t> buffer) override {
    if (input_.empty()) {
      if (ending_) return std::unexpected(*ending_);
      return 0;
    }
    // Each read hands out at most max_read bytes, so headers arrive split across reads: with
    // max_read 3 and 10 bytes left, the reads give 3, 3, 3 and 1.
    std::size_t count = std::min({buffer.size(), input_.size(), max_read_});
    std::copy_n(input_.begin(), count, buffer.begin());
    input_ = input_.subspan(count);
    return count;
  }
  std::expected<void, quenlox::IoError> write_all(std::span<const std::uint8_t>) override { return {}; }
  std::expected<void, quenlox::IoError> flush() override { return {}; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t max_read_;
  std::optional<quenlox::IoError> ending_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t read_sizes[] = {1, 2, 3, 7, 64, 8192, 1 << 20};
  // One byte picks both the read size and the ending. For 0x15, 21 % 7 = 0 gives a read size of 1,
  // and 0x15 >> 4 = 1 gives the missing close_notify ending.
  std::size_t max_read = read_sizes[data[0] % std::size(read_sizes)];
  std::optional<quenlox::IoError> ending;
  switch ((data[0] >> 4) % 3) {
    case 1: ending = quenlox::IoError::with_message(quenlox::IoErrorKind::UnexpectedEof, "no close_notify"); break;
    case 2: ending = quenlox::IoError::from_errno(ECONNRESET); break;
    default: break;
  }
  FuzzStream stream(std::span(data + 1, size - 1), max_read, std::move(ending));
  auto response = quenlox::read_http_response(stream);
  // A parsed response must stay within the body and header limits.
  if (response) {
    if (response->body.size() > quenlox::kHttpBodyLimit) std::abort();
    if (response->headers.size() > quenlox::kHttpMaxHeaders) std::abort();
  } else if (response.error().message().empty()) {
    std::abort();
  }
  return 0;
}
