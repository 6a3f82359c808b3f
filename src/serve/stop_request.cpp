#include "serve/stop_request.hpp"

namespace quenlox {

StopRequest::Armed::~Armed() {
  std::lock_guard lock(owner_.mutex_);
  owner_.wake_ = nullptr;
}

void StopRequest::request(int signal) {
  std::lock_guard lock(mutex_);
  int none = 0;
  if (!signal_.compare_exchange_strong(none, signal)) return;
  event_.set();
  if (wake_) wake_();
}

StopRequest::Armed StopRequest::arm(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
  if (requested()) wake_();
  return Armed(*this);
}

}  // namespace quenlox
