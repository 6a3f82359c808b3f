#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "transport/io_error.hpp"

namespace quenlox {

// A file opened for reading; the descriptor is closed when it is dropped.
class InputFile {
 public:
  static std::expected<InputFile, IoError> open(const std::string& path);

  InputFile(InputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads up to buffer.size() bytes, retrying interrupted reads; 0 at the end of the file. Reading a directory
  // fails here, not at the open.
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer);

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_;
};

// The whole file, of at most `limit` bytes; a larger one is refused (EFBIG) without being held whole, and a
// directory or any other failure is the I/O error of the open or of a read.
std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::string& path, std::size_t limit);

}  // namespace quenlox
