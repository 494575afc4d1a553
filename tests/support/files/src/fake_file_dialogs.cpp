/*
 * Each show_save or show_open records its request and takes the front scripted reply; with an
 * empty script it uses a default Reply, which dismisses. `run` then either parks the completion as
 * the held one or starts a thread that delivers it, and the destructor joins all those threads.
 * One mutex guards the script, the recorded requests, the held completion and the threads, and
 * `cv_` wakes wait_for_requests.
 */
#include "veltaro/testing/fake_file_dialogs.hpp"

namespace veltaro::testing {

FakeFileDialogs::~FakeFileDialogs() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(mutex_);
    // Threads are swapped out under the lock and joined outside it, so a completion that takes the
    // lock cannot block the join. The held completion is destroyed uncalled.
    threads.swap(threads_);
    held_.reset();
  }
  for (auto& t : threads) t.join();
}

void FakeFileDialogs::script(Reply reply) {
  std::lock_guard g(mutex_);
  script_.push_back(std::move(reply));
}

void FakeFileDialogs::show_save(shell::SaveDialogRequest request, shell::SaveCompletion done) {
  // A default-built Reply has kind dismiss, which is what an exhausted script yields.
  Reply reply;
  {
    std::lock_guard g(mutex_);
    saves_.push_back(std::move(request));
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  // Index 0 marks a save completion; deliver reads it back through index().
  run(Completion(std::in_place_index<0>, std::move(done)), std::move(reply));
}

void FakeFileDialogs::show_open(shell::OpenDialogRequest request, shell::OpenCompletion done) {
  Reply reply;
  {
    std::lock_guard g(mutex_);
    opens_.push_back(std::move(request));
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  run(Completion(std::in_place_index<1>, std::move(done)), std::move(reply));
}

void FakeFileDialogs::run(Completion done, Reply reply) {
  std::lock_guard g(mutex_);
  if (reply.kind == Reply::Kind::hold) {
    // Only the completion is kept; the reply that answers it comes later through answer_held.
    held_.emplace(std::move(done));
  } else {
    threads_.emplace_back([this, d = std::move(done), r = std::move(reply)]() mutable {
      deliver(std::move(d), std::move(r));
    });
  }
  // Notified after every request, so wait_for_requests rechecks its count.
  cv_.notify_all();
}

void FakeFileDialogs::deliver(Completion done, Reply reply) {
  if (reply.kind == Reply::Kind::no_answer) return;  // dropped uncalled
  const bool dismissed = reply.kind == Reply::Kind::dismiss;
  if (done.index() == 0) {
    auto& save = std::get<0>(done);
    // A save gets only the first path, and a paths reply with an empty list also answers nullopt.
    if (dismissed || reply.paths.empty()) {
      save(std::nullopt);
    } else {
      save(reply.paths.front());
    }
  } else {
    auto& open = std::get<1>(done);
    if (dismissed) {
      open(std::nullopt);
    } else {
      // An open receives the whole list, even an empty one.
      open(reply.paths);
    }
  }
}

bool FakeFileDialogs::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock g(mutex_);
  // Counts both kinds together. For example, one save and one open satisfy count 2.
  return cv_.wait_for(g, timeout, [&] { return saves_.size() + opens_.size() >= count; });
}

bool FakeFileDialogs::answer_held(Reply reply) {
  std::lock_guard g(mutex_);
  if (!held_) return false;
  // The delivering thread joins `threads_`, so the destructor waits for it too.
  threads_.emplace_back([this, d = std::move(*held_), r = std::move(reply)]() mutable {
    deliver(std::move(d), std::move(r));
  });
  held_.reset();
  return true;
}

bool FakeFileDialogs::drop_held() {
  std::optional<Completion> dropped;
  {
    std::lock_guard g(mutex_);
    if (!held_) return false;
    // Swapping under the lock lets the completion be destroyed after the lock is released, so
    // anything its destruction triggers can take the lock again.
    dropped.swap(held_);
  }
  return true;  // destroyed outside the lock
}

bool FakeFileDialogs::holding() const {
  std::lock_guard g(mutex_);
  return held_.has_value();
}

std::vector<shell::SaveDialogRequest> FakeFileDialogs::save_requests() const {
  std::lock_guard g(mutex_);
  return saves_;
}

std::vector<shell::OpenDialogRequest> FakeFileDialogs::open_requests() const {
  std::lock_guard g(mutex_);
  return opens_;
}

}  // namespace veltaro::testing
