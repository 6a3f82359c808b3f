#include "transport/detached.hpp"

#include <csignal>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace quenlox {

std::expected<void, IoError> start_detached(std::move_only_function<void()> work) {
  // A new thread takes the mask of the one that starts it.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::expected<void, IoError> started;
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& failure) {
    started = std::unexpected(IoError::from_errno(failure.code().value()));
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

}  // namespace quenlox
