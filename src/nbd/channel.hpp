#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quenlox {

// A channel of capacity 1 between one sending and one receiving thread. Dropping either end disconnects it: a send
// then fails, and a receive sees the end once the slot is empty.
template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> slot;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = delete;
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->changed.notify_all();
    }

    // Waits while the slot is taken; false when the receiving end is gone (the item is dropped).
    bool send(T item) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->slot || state_->receiver_gone; });
      if (state_->receiver_gone) return false;
      state_->slot.emplace(std::move(item));
      state_->changed.notify_all();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  enum class TryStatus { Item, Empty, Closed };

  struct TryResult {
    TryStatus status;
    std::optional<T> item;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = delete;
    ~Receiver() {
      if (state_) close();
    }

    // Closes the channel from any thread, as dropping this end does: a receive, waiting or to come, finds it closed.
    void close() {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->slot.reset();
      state_->changed.notify_all();
    }

    // Waits for the next item; nothing once the sending end is gone and the slot is empty, or once closed.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return state_->slot || state_->sender_gone || state_->receiver_gone; });
      return take();
    }

    // Takes an item if one waits, else tells an empty channel from a closed one.
    TryResult try_receive() {
      std::lock_guard lock(state_->mutex);
      if (state_->slot) return {TryStatus::Item, take()};
      bool closed = state_->sender_gone || state_->receiver_gone;
      return {closed ? TryStatus::Closed : TryStatus::Empty, std::nullopt};
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<T> take() {
      std::optional<T> item = std::move(state_->slot);
      state_->slot.reset();
      if (item) state_->changed.notify_all();
      return item;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace quenlox
