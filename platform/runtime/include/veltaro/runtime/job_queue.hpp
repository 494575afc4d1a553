#pragma once
// Blocking jobs that may each hold a lot (a large request body, say), run a
// few at a time so that a burst of them neither fills the blocking pool nor
// holds all of its memory at once.
#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace veltaro::rt {

// Runs posted jobs on an executor (the blocking pool), at most `limit` at a
// time. The others wait their turn in the order posted, in this queue: a
// waiting job holds no thread. A job that throws ends with one line to
// standard error and frees its place like any other.
class JobQueue : public std::enable_shared_from_this<JobQueue> {
 public:
  using Job = std::move_only_function<void()>;

  static std::shared_ptr<JobQueue> create(asio::any_io_executor executor, std::size_t limit);

  // Any thread.
  void post(Job job);

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  JobQueue(asio::any_io_executor executor, std::size_t limit)
      : executor_(std::move(executor)), limit_(limit) {}
  void start(Job job);
  void finished();

  asio::any_io_executor executor_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;  // under mutex_
  std::deque<Job> waiting_;  // under mutex_
};

}  // namespace veltaro::rt
