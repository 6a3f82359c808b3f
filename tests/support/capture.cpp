/*
 * Captures writes to a descriptor: the constructor points it at an unlinked temporary file and
 * keeps a duplicate of the original, and take() restores it once and reads the file back.
 */
#include "support/capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace quenlox::testing {

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  char path[] = "/tmp/quenlox-capture-XXXXXX";
  file_ = ::mkstemp(path);
  if (file_ < 0) std::abort();
  ::unlink(path);
  saved_ = ::dup(fd_);
  ::dup2(file_, fd_);
}

std::string CaptureFd::take() {
  std::string out;
  if (saved_ < 0) return out;
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
  ::lseek(file_, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t got; (got = ::read(file_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

CaptureFd::~CaptureFd() {
  take();
  if (file_ >= 0) ::close(file_);
}

}  // namespace quenlox::testing
