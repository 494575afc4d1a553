/*
 * Starts the runtime's worker threads, reports tasks that end by exception, and provides
 * timer-based sleeps and the Signal wakeup. Each worker runs the one shared io_context, and a work
 * guard keeps run() from returning while there is no work. Destruction releases the guard, stops
 * the context and joins the workers, then the blocking pool. Signal wakes each enlisted waiter by
 * posting to that waiter's own executor, where it marks the slot fired and cancels the slot's
 * timer, so wait() can tell a notify from an outside cancellation.
 */
#include "veltaro/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/redirect_error.hpp>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "veltaro/runtime/channels.hpp"

namespace veltaro::rt {

struct Runtime::Impl {
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

Runtime& Runtime::global() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* runtime = [] {
    // hardware_concurrency() may answer 0; the floor of two still gives two workers then.
    unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    return new Runtime(hw, 16);
  }();
  return *runtime;
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(workers)),
      blocking_(blocking_threads),
      worker_count_(std::max(2u, workers)),
      impl_(new Impl{asio::make_work_guard(io_), {}}) {
  for (unsigned i = 0; i < worker_count_; ++i) {
    // Every worker calls run() on the same io_context. The name is cut to 15 characters because
    // Linux thread names hold at most 15 plus the terminator.
    impl_->threads.emplace_back([this, i] {
      std::string name = "veltaro-rt-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  impl_->work.reset();
  io_.stop();
  for (auto& t : impl_->threads) t.join();
  blocking_.stop();
  blocking_.join();
}

void report_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    // A task cancelled from outside ends quietly; anything else is a bug.
    if (err.code() == asio::error::operation_aborted) return;
    std::fprintf(stderr, "veltaro: task ended by internal error: %s\n", err.what());
  } catch (const asio::multiple_exceptions& err) {
    // Every branch of a select was cancelled at once: the first one speaks.
    return report_task_failure(err.first_exception());
  } catch (const std::exception& err) {
    std::fprintf(stderr, "veltaro: task ended by internal error: %s\n", err.what());
  } catch (...) {
    std::fprintf(stderr, "veltaro: task ended by internal error\n");
  }
}

Task<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

Task<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// ----------------------------------------------------------------- Signal

void Signal::notify_all() {
  std::vector<std::weak_ptr<Slot>> waiters;
  {
    std::lock_guard g(mutex_);
    // Swapped out under the lock, so a notify wakes only the waiters enlisted before it, and the
    // posting happens without the lock held.
    waiters.swap(waiters_);
  }
  for (auto& weak : waiters) {
    if (auto slot = weak.lock()) {
      auto ex = slot->timer.get_executor();
      asio::post(ex, [slot] {
        slot->fired = true;
        slot->timer.cancel();
      });
    }
  }
}

Signal::Waiter Signal::enlist(const asio::any_io_executor& ex) {
  auto slot = std::make_shared<Slot>(ex);
  slot->timer.expires_at(Clock::time_point::max());
  std::lock_guard g(mutex_);
  // Drops entries whose Waiter is already gone, so the list does not grow with abandoned waits.
  std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
  waiters_.push_back(slot);
  return Waiter{std::move(slot)};
}

Task<void> Signal::wait(Waiter w) {
  // A notify that ran between enlist() and wait() has already set fired and cancelled the timer;
  // returning here keeps that wakeup from being lost.
  if (w.slot->fired) co_return;
  std::error_code ec;
  co_await w.slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!w.slot->fired) {
    // Cancelled from outside (the other branch of a select won).
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace veltaro::rt
