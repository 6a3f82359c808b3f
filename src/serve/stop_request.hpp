#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>

#include "transport/wait.hpp"

namespace quenlox {

// A request from outside a serve run, a signal, that the run stop. Its cut ends every wait on the client from then
// on; the run also arms it with wake-ups, each for as long as its guard lives (a stage, or the whole run), that cut
// what the run may be waiting on (the host's connections), so that it notices the request within a bounded time.
class StopRequest {
 public:
  // Disarms the wake-up when it goes.
  class Armed {
   public:
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    friend class StopRequest;
    Armed(StopRequest& owner, std::list<std::function<void()>>::iterator wake) : owner_(owner), wake_(wake) {}
    StopRequest& owner_;
    std::list<std::function<void()>>::iterator wake_;
  };

  // The number of the signal that asked for the stop; 0 while none has.
  int signal() const { return signal_.load(); }
  bool requested() const { return signal() != 0; }

  // Keeps the first request, sets the cut and runs the wake-ups armed at the time, in the order they were armed;
  // later requests change nothing.
  // Safe from any thread, but not from a signal handler.
  void request(int signal);

  // Set by the first request, never reset.
  Cut cut() const { return event_.cut(); }

  // Until the guard goes, a request runs `wake`, beside any other armed then; at once when one has come already.
  [[nodiscard]] Armed arm(std::function<void()> wake);

 private:
  CutEvent event_;
  std::atomic<int> signal_{0};
  mutable std::mutex mutex_;
  std::list<std::function<void()>> wakes_;
};

}  // namespace quenlox
