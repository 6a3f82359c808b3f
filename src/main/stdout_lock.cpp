#include "main/stdout_lock.hpp"

#include <unistd.h>

#include "transport/socket.hpp"

namespace quenlox {

std::recursive_mutex& stdout_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::expected<void, IoError> write_stdout(std::string_view bytes) {
  return FdStream(STDOUT_FILENO)
      .write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quenlox
