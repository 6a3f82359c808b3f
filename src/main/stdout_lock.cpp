#include "main/stdout_lock.hpp"

#include <cerrno>
#include <unistd.h>

namespace quenlox {

std::recursive_mutex& stdout_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::expected<void, IoError> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace quenlox
