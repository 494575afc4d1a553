// Measures the commit of a 32 MiB document through native_commit_save
// (Base64 decode, exclusive create, write, sync, create-only move, folder
// sync, read back, compare, SHA-256) against the shell doing the same
// durable write and digest: `dd conv=fsync` followed by `sha256sum`.
//
// Usage: save_commit_bench [folder] [rounds]   (default: $TMPDIR or /tmp, 7)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "veltaro/core/native_files.hpp"
#include "veltaro/core/native_files_texts.hpp"
#include "veltaro/shell/file_dialog.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/testing/fake_window.hpp"

namespace fs = std::filesystem;
namespace nf = veltaro::core::native_files;
namespace shell = veltaro::shell;
using Clock = std::chrono::steady_clock;
using shell::Json;

namespace {

// Answers every save panel at once with the next path, on its own thread.
class ImmediateDialogs final : public shell::FileDialogs {
 public:
  // Joins every completion thread so none outlives the dialogs object.
  ~ImmediateDialogs() override {
    for (auto& t : threads_) t.join();
  }
  // Path given to the next save panel; set before each selection, since show_save copies it when
  // called.
  fs::path next;
  void show_save(shell::SaveDialogRequest, shell::SaveCompletion done) override {
    // Copies next at call time, so a later change to next does not alter an answer still pending.
    threads_.emplace_back([done = std::move(done), p = next] { done(p); });
  }
  // Open panels always answer with no path.
  void show_open(shell::OpenDialogRequest, shell::OpenCompletion done) override {
    threads_.emplace_back([done = std::move(done)] { done(std::nullopt); });
  }

 private:
  std::vector<std::thread> threads_;
};

// Holds one StateStore with a NativeFileBroker and the immediate dialogs registered as the
// FileDialogs, plus one FakeWindow used by every call.
struct Bench {
  std::shared_ptr<shell::StateStore> state = std::make_shared<shell::StateStore>();
  std::shared_ptr<ImmediateDialogs> dialogs = std::make_shared<ImmediateDialogs>();
  std::shared_ptr<veltaro::testing::FakeWindow> window =
      std::make_shared<veltaro::testing::FakeWindow>("main");

  Bench() {
    state->manage(std::make_shared<nf::NativeFileBroker>());
    state->manage<shell::FileDialogs>(dialogs);
  }

  // The async flag picks which function runs: afn is spawned detached, sfn runs on this thread,
  // and the other pointer may be null. Either way this returns only when the resolver has set the
  // promise.
  shell::Answer call(shell::Invoke inv, bool async, veltaro::rt::Task<void> (*afn)(shell::Invoke),
                     void (*sfn)(shell::Invoke)) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto fut = promise->get_future();
    inv.window = window;
    inv.state = state;
    inv.resolver = std::make_shared<shell::Resolver>(
        [promise](shell::Answer a) { promise->set_value(std::move(a)); });
    if (async) {
      veltaro::rt::spawn_detached(afn(std::move(inv)));
    } else {
      sfn(std::move(inv));
    }
    return fut.get();
  }

  static shell::Invoke invoke(std::string command, Json args) {
    shell::Invoke inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    return inv;
  }

  // Begins and selects untimed; answers the ticket's operation.
  Json prepare(const fs::path& target) {
    // Begins an operation under a new id to get its generation, then selects a save target with
    // it; both calls stay outside the timed span.
    const std::string id = veltaro::support::new_v4().canonical();
    auto begun = call(invoke("native_begin_file_operation", Json{{"operationId", id}}), false,
                      nullptr, nf::native_begin_file_operation);
    if (!begun.ok) throw std::runtime_error("begin: " + begun.value.dump());
    const std::string generation = begun.value["generation"];
    // Must precede the selection, because the immediate panel answers with this path.
    dialogs->next = target;
    auto selected =
        call(invoke("native_select_save_target", Json{{"operationId", id},
                                                      {"generation", generation},
                                                      {"filename", target.filename().string()},
                                                      {"kind", "csv"}}),
             true, nf::native_select_save_target, nullptr);
    // Any status other than "selected" throws, ending the benchmark through the catch in main.
    if (!selected.ok || selected.value["status"] != "selected") {
      throw std::runtime_error("select: " + selected.value.dump());
    }
    return Json{
        {"operationId", id}, {"generation", generation}, {"ticket", selected.value["ticket"]}};
  }

  // Only the call is timed, from spawning the command to its answer; placing the Base64 text into
  // the arguments happens before t0.
  double commit_ms(Json args, const std::string& content_base64) {
    args["contentBase64"] = content_base64;
    auto inv = invoke("native_commit_save", std::move(args));
    const auto t0 = Clock::now();
    auto answer = call(std::move(inv), true, nf::native_commit_save, nullptr);
    const auto t1 = Clock::now();
    if (!answer.ok) throw std::runtime_error("commit: " + answer.value.dump());
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
};

double shell_ms(const fs::path& src, const fs::path& out) {
  // dd writes in 4 MiB blocks and syncs the output before exiting; the && skips the digest when dd
  // fails, and the digest's output is discarded, so only the exit status counts. The time includes
  // starting the shell and both processes.
  const std::string cmd = "dd if='" + src.string() + "' of='" + out.string() +
                          "' bs=4M conv=fsync status=none && sha256sum '" + out.string() +
                          "' >/dev/null";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("dd/sha256sum failed");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// An even count averages the two middle values, e.g. {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  // The folder is argv[1], else TMPDIR when set and non-empty, else /tmp.
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  // At least one round, so a 0 or non-numeric argument still gives one round and the medians and
  // min/max below have values to read.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  // canonical throws when the base folder does not exist, and this happens before the try block.
  const fs::path work = fs::canonical(base) / ("veltaro-save-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  // 32 MiB of CSV rows (valid UTF-8, the largest document the page may save).
  std::vector<std::uint8_t> content;
  content.reserve(nf::kMaxFileBytes);
  // A fixed seed gives the same content on every run.
  std::mt19937 rng(1);
  while (content.size() < nf::kMaxFileBytes) {
    // Each row mixes decimal numbers with non-ASCII UTF-8 text, so the content is CSV of valid
    // UTF-8 with multibyte characters.
    std::string row = std::to_string(rng()) + ",学生," + std::to_string(rng() % 101) + "\n";
    for (char c : row) {
      // Stops exactly at the limit, which may cut a multibyte character; the trim below removes
      // such a tail.
      if (content.size() == nf::kMaxFileBytes) break;
      content.push_back(static_cast<std::uint8_t>(c));
    }
  }
  // Do not end inside a character: drop every trailing non-ASCII byte, then
  // pad back to the full size with ASCII.
  while (!content.empty() && (content.back() & 0x80)) content.pop_back();
  content.resize(nf::kMaxFileBytes, 'x');
  // Encoded once outside the rounds, so encoding is never timed while the command's own decode is.
  const std::string content_base64 = veltaro::support::base64_encode(content);
  const fs::path src = work / "source.bin";
  {
    // The same bytes on disk give dd its input, written before any timing.
    std::ofstream out(src, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }

  Bench bench;
  std::vector<double> commit, dd;
  try {
    // One untimed round of each warms the caches.
    for (int i = -1; i < rounds; ++i) {
      // Round -1 is the warm-up, so files are numbered from 0 to rounds.
      const fs::path target = work / ("commit-" + std::to_string(i + 1) + ".csv");
      auto args = bench.prepare(target);
      const double c = bench.commit_ms(std::move(args), content_base64);
      // Each output is removed at once, so at most one output of either kind sits in the folder
      // during a measurement.
      fs::remove(target);
      const fs::path out = work / ("dd-" + std::to_string(i + 1) + ".csv");
      const double d = shell_ms(src, out);
      fs::remove(out);
      // Only rounds from 0 on are recorded, leaving the warm-up out of the medians.
      if (i >= 0) {
        commit.push_back(c);
        dd.push_back(d);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "save_commit_bench: %s\n", e.what());
    // The working folder is removed on failure as well as on success.
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);

  const double mc = median(commit), md = median(dd);
  std::printf("folder: %s, document: %zu bytes, rounds: %d\n", base.c_str(), content.size(),
              rounds);
  std::printf("native_commit_save     median %8.1f ms  (min %.1f, max %.1f)\n", mc,
              *std::min_element(commit.begin(), commit.end()),
              *std::max_element(commit.begin(), commit.end()));
  std::printf("dd conv=fsync+sha256sum median %8.1f ms  (min %.1f, max %.1f)\n", md,
              *std::min_element(dd.begin(), dd.end()), *std::max_element(dd.begin(), dd.end()));
  // Above 1 means the commit took longer than dd with sha256sum.
  std::printf("ratio commit/dd: %.2f\n", mc / md);
  return 0;
}
