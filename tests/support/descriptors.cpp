/*
 * Counts the process's open descriptors by listing /proc/self/fd, and polls that count every 2 ms
 * until it equals the wanted number or the deadline passes.
 */
#include "support/descriptors.hpp"

#include <dirent.h>

#include <thread>

namespace quenlox::testing {

std::size_t open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  // Names starting with '.' are skipped; the one left over is the descriptor opendir holds.
  return count - 1;  // the directory's own descriptor
}

std::size_t wait_for_open_descriptors(std::size_t expected, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const std::size_t count = open_descriptors();
    if (count == expected || std::chrono::steady_clock::now() >= deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace quenlox::testing
