#pragma once
// A scripted stand-in for the shell's file panels. Install it in place of
// the real facility with StateStore::replace<shell::FileDialogs>(...).
//
// Each request takes the next scripted reply (dismiss when none is left).
// Completions run on a thread of their own, as with the real panels.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "veltaro/shell/file_dialog.hpp"

namespace veltaro::testing {

class FakeFileDialogs final : public shell::FileDialogs {
 public:
  struct Reply {
    enum class Kind { paths, dismiss, no_answer, hold };
    Kind kind = Kind::dismiss;
    std::vector<std::filesystem::path> paths;

    static Reply path(std::filesystem::path p) { return {Kind::paths, {std::move(p)}}; }
    static Reply files(std::vector<std::filesystem::path> ps) {
      return {Kind::paths, std::move(ps)};
    }
    static Reply dismiss() { return {Kind::dismiss, {}}; }
    // The completion is destroyed without being called.
    static Reply no_answer() { return {Kind::no_answer, {}}; }
    // The panel stays open until answer_held() or drop_held().
    static Reply hold() { return {Kind::hold, {}}; }
  };

  ~FakeFileDialogs() override;

  void script(Reply reply);

  void show_save(shell::SaveDialogRequest request, shell::SaveCompletion done) override;
  void show_open(shell::OpenDialogRequest request, shell::OpenCompletion done) override;

  // Blocks until `count` panels have been requested in all (or the timeout).
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Answers the held panel (on another thread); false when none is held.
  bool answer_held(Reply reply);
  // Destroys the held panel's completion uncalled.
  bool drop_held();
  bool holding() const;

  std::vector<shell::SaveDialogRequest> save_requests() const;
  std::vector<shell::OpenDialogRequest> open_requests() const;

 private:
  using Completion = std::variant<shell::SaveCompletion, shell::OpenCompletion>;
  void run(Completion done, Reply reply);
  void deliver(Completion done, Reply reply);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Reply> script_;
  std::vector<shell::SaveDialogRequest> saves_;
  std::vector<shell::OpenDialogRequest> opens_;
  std::optional<Completion> held_;
  std::vector<std::thread> threads_;
};

}  // namespace veltaro::testing
