/*
 * Wraps a read-only descriptor that is closed on destruction, and reads whole files into memory
 * under a size cap, 64 KiB at a time through InputFile::read.
 */
#include "transport/input_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quenlox {

std::expected<InputFile, IoError> InputFile::open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to programs that this process executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return InputFile(fd);
}

InputFile::~InputFile() {
  // A moved-from file holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> InputFile::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::string& path, std::size_t limit) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    // bytes never grows past limit, so limit - bytes.size() cannot wrap: with limit 100 and 90
    // bytes held, a read of 20 is refused.
    auto got = file->read(buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return bytes;
    // Checked before the bytes are kept, so a file without end (a device, say) is never held past the limit.
    if (*got > limit - bytes.size()) return std::unexpected(IoError::from_errno(EFBIG));
    bytes.insert(bytes.end(), buffer, buffer + *got);
  }
}

}  // namespace quenlox
