#pragma once
// The process-wide asynchronous runtime: one io_context run by a pool of
// workers, every task on its own strand, and a separate pool for blocking
// calls (file writes, fsync, keyring calls, DNS-SD) so no worker blocks.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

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
  asio::co_spawn(Runtime::global().new_strand(), std::move(task),
                 [](std::exception_ptr e, auto&&...) {
                   if (e) report_task_failure(e);
                 });
}
inline void spawn_detached(Task<void> task) {
  asio::co_spawn(Runtime::global().new_strand(), std::move(task), [](std::exception_ptr e) {
    if (e) report_task_failure(e);
  });
}

// Spawns a callable returning a task (a lambda coroutine). The callable is
// kept alive on the heap until its task ends, because a lambda coroutine
// reaches its captures through the lambda object.
template <class F>
void spawn(F f) {
  auto owned = std::make_shared<F>(std::move(f));
  auto task = (*owned)();
  asio::co_spawn(Runtime::global().new_strand(), std::move(task),
                 [owned](std::exception_ptr e, auto&&...) {
                   if (e) report_task_failure(e);
                 });
}

namespace detail {
template <class R>
struct JobCompletion {
  using type = void(std::exception_ptr, R);
};
template <>
struct JobCompletion<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs a blocking call on `executor` (the blocking pool's, or a family's own
// thread) and resumes the caller on its own executor with the result (or
// the exception). The callable (and what it captured) is destroyed on the
// executor's thread before the completion is posted, so nothing it owned
// outlives the await. Calls given to one single-thread executor run one at
// a time, in the order they were made.
//
// g++ 12 destroys a temporary that has a destructor twice when it stands
// inside a co_await expression. A callable that owns something (a
// shared_ptr capture, say) must therefore be a named variable, passed as an
// lvalue; callables that capture only references or plain values may be
// written inline.
template <class Executor, class Fn>
auto run_on(Executor executor, Fn&& callable) {
  using F = std::decay_t<Fn>;
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_lvalue_reference_v<Fn> || std::is_trivially_destructible_v<F>,
                "pass a callable that owns resources as a named variable (see above)");
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>,
                "a blocking call's result must be default-constructible");
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              typename detail::JobCompletion<R>::type>(
      [](auto handler, Executor on, F fn) {
        asio::post(on, [h = std::move(handler), fn = std::optional<F>(std::move(fn))]() mutable {
          std::exception_ptr e;
          if constexpr (std::is_void_v<R>) {
            try {
              (*fn)();
            } catch (...) {
              e = std::current_exception();
            }
            // Whatever the callable owns goes before the caller resumes.
            fn.reset();
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), e]() mutable { h(e); });
          } else {
            R result{};
            try {
              result = (*fn)();
            } catch (...) {
              e = std::current_exception();
            }
            fn.reset();
            auto ex = asio::get_associated_executor(h);
            asio::post(
                ex, [h = std::move(h), e, r = std::move(result)]() mutable { h(e, std::move(r)); });
          }
        });
      },
      asio::use_awaitable, std::move(executor), F(std::forward<Fn>(callable)));
}

// run_on the blocking pool: the common case.
template <class Fn>
auto run_blocking(Fn&& callable) {
  return run_on(Runtime::global().blocking_pool().get_executor(), std::forward<Fn>(callable));
}

// Sleeps until the instant; returns early only when the wait is cancelled
// (for example by the other branch of an awaitable || expression).
Task<void> sleep_until(Clock::time_point deadline);
Task<void> sleep_for(Clock::duration d);

// Waits forever (until cancelled); one branch of a select that must never win.
Task<void> wait_forever();

}  // namespace veltaro::rt
