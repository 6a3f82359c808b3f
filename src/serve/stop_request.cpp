/*
 * Records the first stop signal, sets the cut and runs the armed wake-ups; request sets the signal
 * and arm checks it under one mutex, so a wake-up armed near a request runs once.
 */
#include "serve/stop_request.hpp"

namespace quenlox {

StopRequest::Armed::~Armed() {
  std::lock_guard lock(owner_.mutex_);
  owner_.wakes_.erase(wake_);
}

void StopRequest::request(int signal) {
  std::lock_guard lock(mutex_);
  int none = 0;
  if (!signal_.compare_exchange_strong(none, signal)) return;
  event_.set();
  for (const auto& wake : wakes_) wake();
}

StopRequest::Armed StopRequest::arm(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  const auto armed = wakes_.insert(wakes_.end(), std::move(wake));
  if (requested()) (*armed)();
  return Armed(*this, armed);
}

}  // namespace quenlox
