#pragma once
// The process-wide asynchronous runtime: one io_context run by a pool of
// workers, every task on its own strand, and a separate pool for blocking
// calls (file writes, fsync, keyring calls, DNS-SD) so no worker blocks.
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

namespace veltaro::rt {

using Clock = std::chrono::steady_clock;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // The process-wide runtime, started on first use: one worker per hardware
  // thread (at least two) and a blocking pool.
  static Runtime& global();

  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned workers() const { return worker_count_; }

  // A fresh strand: every task runs on its own, so the objects it awaits on
  // are never touched by two workers at once.
  asio::any_io_executor new_strand() { return asio::make_strand(io_); }

 private:
  struct Impl;
  asio::io_context io_;
  asio::thread_pool blocking_;
  unsigned worker_count_;
  std::unique_ptr<Impl> impl_;
};

// Reports a task that ended by exception (a broken invariant): one line to
// standard error; the process goes on.
void report_task_failure(std::exception_ptr e);

// Starts a task on a fresh strand of the global runtime; nothing awaits it.
template <class T>
void spawn_detached(Task<T> task) {
  asio::co_spawn(Runtime::global().new_strand(), std::move(task), [](std::exception_ptr e, auto&&...) {
    if (e) report_task_failure(e);
  });
}
inline void spawn_detached(Task<void> task) {
  asio::co_spawn(Runtime::global().new_strand(), std::move(task), [](std::exception_ptr e) {
    if (e) report_task_failure(e);
  });
}

// Spawns a callable returning a task (convenient for lambdas that capture).
template <class F>
void spawn(F&& f) {
  asio::co_spawn(Runtime::global().new_strand(), std::forward<F>(f), [](std::exception_ptr e, auto&&...) {
    if (e) report_task_failure(e);
  });
}

// Runs a blocking call on the blocking pool and resumes the caller on its
// own executor with the result (or the exception).
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      Runtime::global().blocking_pool().get_executor(),
      [f = std::move(f)]() mutable -> Task<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      asio::use_awaitable);
}

// Sleeps until the instant; returns early only when the wait is cancelled
// (for example by the other branch of an awaitable || expression).
Task<void> sleep_until(Clock::time_point deadline);
Task<void> sleep_for(Clock::duration d);

// Waits forever (until cancelled); one branch of a select that must never win.
Task<void> wait_forever();

}  // namespace veltaro::rt
