#pragma once

#include <string>

namespace quenlox::testing {

// Redirects one descriptor (standard error, say) into a temporary file while alive; take() returns what was written.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Restores the descriptor and returns everything written to it meanwhile.
  std::string take();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace quenlox::testing
