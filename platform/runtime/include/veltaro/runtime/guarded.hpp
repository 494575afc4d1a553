#pragma once
// A value behind a mutex that remembers when a holder failed.
//
// If an exception unwinds through a held lock, the value may be half
// updated; the guard is marked broken and every later lock() answers
// StateUnavailable, so the owning family can answer its "state unavailable"
// error instead of working on torn state. Never hold a Lock across a
// co_await, a transport call or a callback.
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace veltaro::rt {

struct StateUnavailable {};

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the state broken explicitly (a holder found an invariant gone).
    void poison() const { owner_->broken_ = true; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  [[nodiscard]] std::expected<Lock, StateUnavailable> lock() {
    mutex_.lock();
    if (broken_) {
      mutex_.unlock();
      return std::unexpected(StateUnavailable{});
    }
    return Lock(this);
  }

  // As lock(), without waiting: nullopt when another holder has the lock.
  [[nodiscard]] std::optional<std::expected<Lock, StateUnavailable>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (broken_) {
      mutex_.unlock();
      return std::expected<Lock, StateUnavailable>(std::unexpected(StateUnavailable{}));
    }
    return std::expected<Lock, StateUnavailable>(Lock(this));
  }

  bool is_broken() {
    std::lock_guard g(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

}  // namespace veltaro::rt
