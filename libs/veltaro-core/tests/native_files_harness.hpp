/*
 * Runs the file commands against a StateStore holding a NativeFileBroker and a scripted
 * FakeFileDialogs, registered under the shell::FileDialogs interface. Each call builds an Invoke
 * with a FakeWindow carrying the given label and a resolver that fulfils a promise. Synchronous
 * commands must have answered before they return; asynchronous ones are spawned detached and
 * awaited through the future. A session starts with begin, which yields the generation. select and
 * pick script the dialog reply before running their command, and commit and read then use the
 * ticket the selection answered.
 */
#pragma once
// Drives the file commands the way the dispatcher does: an Invoke with a
// window, the managed state and a resolver whose answer the test awaits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "veltaro/core/native_files.hpp"
#include "veltaro/core/native_files_texts.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/testing/fake_file_dialogs.hpp"
#include "veltaro/testing/fake_window.hpp"

namespace veltaro::testing {

namespace nf = core::native_files;
using shell::Json;

using veltaro::testing::FakeWindow;

using SyncCommand = void (*)(shell::Invoke);
using AsyncCommand = rt::Task<void> (*)(shell::Invoke);

class FileHarness {
 public:
  // Lifetimes short enough for tests that wait for expiry.
  explicit FileHarness(nf::FileTiming timing = {})
      : state(std::make_shared<shell::StateStore>()),
        broker(std::make_shared<nf::NativeFileBroker>(timing)),
        dialogs(std::make_shared<FakeFileDialogs>()) {
    // The broker is registered as its own type, and the fake is registered as shell::FileDialogs
    // so the commands find it through that interface.
    state->manage(broker);
    state->manage<shell::FileDialogs>(dialogs);
  }

  shell::Invoke invoke(std::string command, Json args, std::string label,
                       std::shared_ptr<std::promise<shell::Answer>> promise) {
    // The command name is only a tag ("sync" or "async"), because the function pointer is called
    // directly.
    shell::Invoke inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.window = std::make_shared<FakeWindow>(std::move(label));
    inv.state = state;
    // The resolver captures the shared promise, so it outlives this frame. A second answer would
    // make std::promise::set_value throw.
    inv.resolver = std::make_shared<shell::Resolver>(
        [promise](shell::Answer a) { promise->set_value(std::move(a)); });
    return inv;
  }

  shell::Answer sync(SyncCommand fn, Json args, std::string label = "main") {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto fut = promise->get_future();
    fn(invoke("sync", std::move(args), std::move(label), promise));
    // A zero-length wait_for checks readiness without blocking, which tells apart a command that
    // answered late.
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "a synchronous command must answer before it returns";
    return fut.get();
  }

  std::future<shell::Answer> start(AsyncCommand fn, Json args, std::string label = "main") {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto fut = promise->get_future();
    // The detached task owns the Invoke, and the returned future is the only link to its answer.
    rt::spawn_detached(fn(invoke("async", std::move(args), std::move(label), promise)));
    return fut;
  }

  static shell::Answer wait(std::future<shell::Answer>& fut,
                            std::chrono::seconds timeout =
                                std::chrono::seconds(120)) {  // 32 MiB saves in sanitizer builds
    // On timeout it records a failure and returns a refused answer with value "timeout", so
    // callers still get an Answer rather than blocking.
    if (fut.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "no answer in time";
      return shell::Answer{false, Json("timeout"), std::nullopt};
    }
    return fut.get();
  }

  shell::Answer run(AsyncCommand fn, Json args, std::string label = "main") {
    auto fut = start(fn, std::move(args), std::move(label));
    return wait(fut);
  }

  // Begins an operation; answers its generation text.
  std::string begin(const std::string& id) {
    auto a = sync(nf::native_begin_file_operation, Json{{"operationId", id}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    // Returns an empty generation when begin was refused, so later calls fail visibly instead of
    // throwing.
    return a.ok ? a.value["generation"].get<std::string>() : std::string();
  }

  bool cancel(const std::string& id, const std::string& generation) {
    auto a = sync(nf::native_cancel_file_operation,
                  Json{{"operationId", id}, {"generation", generation}});
    // The cancel answer must be a boolean, and only true counts as cancelled.
    EXPECT_TRUE(a.ok && a.value.is_boolean()) << a.value.dump();
    return a.ok && a.value.get<bool>();
  }

  shell::Answer select(const std::string& id, const std::string& generation,
                       const std::string& filename, const std::string& kind,
                       FakeFileDialogs::Reply reply) {
    // The reply is scripted before the command runs, so the dialog the command opens receives it.
    dialogs->script(std::move(reply));
    return run(nf::native_select_save_target, Json{{"operationId", id},
                                                   {"generation", generation},
                                                   {"filename", filename},
                                                   {"kind", kind}});
  }

  shell::Answer commit(const std::string& id, const std::string& generation,
                       const std::string& ticket, const std::string& content_base64) {
    return run(nf::native_commit_save, Json{{"operationId", id},
                                            {"generation", generation},
                                            {"ticket", ticket},
                                            {"contentBase64", content_base64}});
  }

  shell::Answer pick(const std::string& id, const std::string& generation,
                     FakeFileDialogs::Reply reply) {
    dialogs->script(std::move(reply));
    return run(nf::native_pick_images, Json{{"operationId", id}, {"generation", generation}});
  }

  shell::Answer read(const std::string& id, const std::string& generation,
                     const std::string& ticket) {
    return sync(nf::native_read_selected_image,
                Json{{"operationId", id}, {"generation", generation}, {"ticket", ticket}});
  }

  // Whether an operation is pending right now.
  bool pending() {
    // Reports false when the guarded state cannot be locked, as well as when no operation is
    // pending.
    auto lock = broker->guarded().lock();
    return lock && (*lock)->pending.has_value();
  }

  std::shared_ptr<shell::StateStore> state;
  std::shared_ptr<nf::NativeFileBroker> broker;
  std::shared_ptr<FakeFileDialogs> dialogs;
};

// A fresh operation id per call (canonical v4 text).
inline std::string fresh_id() { return support::new_v4().canonical(); }

inline std::string b64(const std::vector<std::uint8_t>& bytes) {
  return support::base64_encode(bytes);
}
// Views the characters as bytes in place, without copying, and encodes them.
inline std::string b64(std::string_view text) {
  return support::base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The error text of a rejected answer ("" when it was not an error text).
inline std::string error_of(const shell::Answer& a) {
  // Successful answers and non-string error values both give an empty text.
  if (a.ok || !a.value.is_string()) return "";
  return a.value.get<std::string>();
}

}  // namespace veltaro::testing
