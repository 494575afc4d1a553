/*
 * Caps how many posted jobs run at once on an executor and queues the rest in the order posted.
 * post() either takes a free place or queues the job. Each job's wrapper calls finished() after
 * the job runs, and finished() hands that place straight to the next waiting job or gives it back.
 */
#include "veltaro/runtime/job_queue.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <exception>

#include "veltaro/runtime/runtime.hpp"

namespace veltaro::rt {

std::shared_ptr<JobQueue> JobQueue::create(asio::any_io_executor executor, std::size_t limit) {
  // A limit of zero becomes one, so a queued job always has a running one ahead of it whose end
  // will start it.
  return std::shared_ptr<JobQueue>(
      new JobQueue(std::move(executor), std::max<std::size_t>(limit, 1)));
}

void JobQueue::post(Job job) {
  {
    std::lock_guard g(mutex_);
    if (running_ == limit_) {
      waiting_.push_back(std::move(job));
      return;
    }
    ++running_;
  }
  start(std::move(job));
}

void JobQueue::start(Job job) {
  asio::post(executor_, [self = shared_from_this(), job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
      report_task_failure(std::current_exception());
    }
    // What the job owns goes before the next one starts.
    job = nullptr;
    self->finished();
  });
}

void JobQueue::finished() {
  Job next;
  {
    std::lock_guard g(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  start(std::move(next));
}

std::size_t JobQueue::running() const {
  std::lock_guard g(mutex_);
  return running_;
}

std::size_t JobQueue::waiting() const {
  std::lock_guard g(mutex_);
  return waiting_.size();
}

}  // namespace veltaro::rt
