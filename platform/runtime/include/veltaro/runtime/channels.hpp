#pragma once
// One-shot and watch channels between threads and tasks.
//
// Waiting is built on one primitive, Signal: a task that waits registers a
// timer of its own strand; a notifier, from any thread, posts the timer's
// cancellation to that strand. A wait therefore composes with asio's
// awaitable operators (a || b) and is itself cancellable.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "veltaro/runtime/runtime.hpp"

namespace veltaro::rt {

// Wake-ups for tasks waiting on a condition guarded by the owner's mutex.
class Signal {
 public:
  // Wakes every registered waiter. Call after changing the condition.
  void notify_all();
  // Registers the calling task as a waiter; call with the owner's mutex
  // held, after finding the condition false. Then release the mutex and
  // co_await the returned wait.
  struct Slot {
    explicit Slot(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool fired = false;  // touched on the waiter's strand only
  };
  struct Waiter {
    std::shared_ptr<Slot> slot;
  };
  Waiter enlist(const asio::any_io_executor& ex);
  static Task<void> wait(Waiter w);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Slot>> waiters_;
};

// ---------------------------------------------------------------- one-shot

struct ChannelClosed {};

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Signal signal;
};
}  // namespace detail

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

// Sends at most one value. Dropping it unsent closes the channel.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value; when the receiver is gone the value comes back.
  [[nodiscard]] std::expected<void, T> send(T value) {
    auto s = std::exchange(state_, nullptr);
    if (!s) return std::unexpected(std::move(value));
    {
      std::lock_guard g(s->mutex);
      if (s->receiver_gone) return std::unexpected(std::move(value));
      s->value.emplace(std::move(value));
      s->sender_gone = true;
    }
    s->signal.notify_all();
    return {};
  }
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard g(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void close() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    {
      std::lock_guard g(s->mutex);
      s->sender_gone = true;
    }
    s->signal.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Receives the one value once.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // The value if it has arrived (taken out), ChannelClosed if the sender
  // went away without one, nullopt while still pending.
  [[nodiscard]] std::optional<std::expected<T, ChannelClosed>> try_take() {
    if (!state_) return std::expected<T, ChannelClosed>(std::unexpected(ChannelClosed{}));
    std::lock_guard g(state_->mutex);
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return std::expected<T, ChannelClosed>(std::move(v));
    }
    if (state_->sender_gone)
      return std::expected<T, ChannelClosed>(std::unexpected(ChannelClosed{}));
    return std::nullopt;
  }

  // Waits until the value arrives or the sender goes away, without taking
  // the value (try_take afterwards takes it).
  Task<void> ready() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      Signal::Waiter w;
      {
        std::lock_guard g(state_->mutex);
        if (state_->value || state_->sender_gone) co_return;
        w = state_->signal.enlist(ex);
      }
      co_await Signal::wait(std::move(w));
    }
  }

  Task<std::expected<T, ChannelClosed>> recv() {
    if (!state_) co_return std::unexpected(ChannelClosed{});
    co_await ready();
    co_return std::move(*try_take());
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void close() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::lock_guard g(s->mutex);
    s->receiver_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ------------------------------------------------------------------ watch

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  Signal signal;
};
}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

// Publishes the latest value to every receiver. Dropping it closes the watch.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!state_) return;
    {
      std::lock_guard g(state_->mutex);
      state_->closed = true;
    }
    state_->signal.notify_all();
  }
  void send(T value) {
    {
      std::lock_guard g(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->signal.notify_all();
  }
  WatchReceiver<T> subscribe() const;

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

// Sees the latest value and waits for changes after the last one it saw.
// Copies are independent receivers that start from the same seen version.
template <class T>
class WatchReceiver {
 public:
  T borrow() const {
    std::lock_guard g(state_->mutex);
    return state_->value;
  }
  // Marks the current value as seen and returns it.
  T borrow_and_update() {
    std::lock_guard g(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard g(state_->mutex);
    return state_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard g(state_->mutex);
    return state_->closed;
  }
  // Waits for a value newer than the last seen one and marks it seen: true.
  // False once the sender is gone and nothing newer came; a closed watch
  // answers false at once every time, so callers must not loop on it.
  Task<bool> changed() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      Signal::Waiter w;
      {
        std::lock_guard g(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->closed) co_return false;
        w = state_->signal.enlist(ex);
      }
      co_await Signal::wait(std::move(w));
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard g(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace veltaro::rt
