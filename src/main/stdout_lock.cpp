/*
 * Holds one process-wide recursive mutex as a function-local static, and sends standard-output
 * writes to write_to_fd.
 */
#include "main/stdout_lock.hpp"

#include <unistd.h>

#include "transport/socket.hpp"

namespace quenlox {

std::recursive_mutex& stdout_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::expected<void, IoError> write_stdout(std::string_view bytes) {
  return write_to_fd(STDOUT_FILENO, bytes);
}

}  // namespace quenlox
