// The commit of a 32 MiB document as the page sees it: native_commit_save
// called from the real page in the real web view (IPC request of ~44 MiB of
// Base64 in JSON, argument reading, Base64 decode, exclusive create, write,
// sync, create-only move, read back, compare, SHA-256, answer), timed in the
// page, against the shell doing the same durable write and digest of the
// same bytes: `dd conv=fsync` followed by `sha256sum`. Rounds interleave the
// two; medians are compared.
//
// A third figure tells the IPC's share apart: the same call for an
// operation that does not exist, refused once its arguments are read.
//
// Usage: xvfb-run -a commit_save_page_bench [folder] [rounds]
//        (default folder: $TMPDIR or /tmp; default rounds: 7)
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/fake_file_dialogs.hpp"
#include "veltaro/testing/gui.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDocumentBytes = 32 * 1024 * 1024;

// Made once in the page: CSV rows of exactly 32 MiB (valid UTF-8), their
// Base64 and digest.
const char* kPrepare = R"(
  const n = 33554432;
  const bytes = new Uint8Array(n);
  const enc = new TextEncoder();
  let at = 0, seed = 1;
  while (at < n) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const row = enc.encode(seed + ',学生,' + (seed % 101) + '\n');
    if (row.length > n - at) {  // the tail is ASCII: never end inside a character
      bytes.fill(0x78, at, n);
      break;
    }
    bytes.set(row, at);
    at += row.length;
  }
  let s = '';
  for (let i = 0; i < n; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)),
                            (b) => b.toString(16).padStart(2, '0')).join('');
  window.__bench = { base64: btoa(s), digest };
  return { length: n, digest };
)";

// Begins and selects untimed, then times the commit alone.
const char* kCommitRound = R"(
  const ipc = window.__VELTARO_IPC__;
  const begun = await ipc.invoke('native_begin_file_operation', { operationId: crypto.randomUUID() });
  const op = { operationId: begun.operationId, generation: begun.generation };
  const selection = await ipc.invoke('native_select_save_target', { ...op, filename: '@NAME@', kind: 'csv' });
  const t0 = performance.now();
  const receipt = await ipc.invoke('native_commit_save', { ...op, ticket: selection.ticket, contentBase64: window.__bench.base64 });
  const ms = performance.now() - t0;
  return { ms, receipt };
)";

// The same request for no operation: refused after the arguments are read.
const char* kIpcOnlyRound = R"(
  const ipc = window.__VELTARO_IPC__;
  const t0 = performance.now();
  let refused = null;
  try {
    await ipc.invoke('native_commit_save', { operationId: crypto.randomUUID(), generation: '1',
      ticket: crypto.randomUUID(), contentBase64: window.__bench.base64 });
  } catch (e) { refused = e; }
  return { ms: performance.now() - t0, refused };
)";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// dd with a full sync, then the digest of what it wrote; the digest is
// checked so both sides provably did the whole job.
double shell_round(const fs::path& src, const fs::path& out, const std::string& digest) {
  const std::string cmd = "dd if=" + quoted(src) + " of=" + quoted(out) +
                          " bs=4M conv=fsync status=none && sha256sum " + quoted(out);
  const auto t0 = Clock::now();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run dd");
  std::array<char, 256> line{};
  std::string text;
  while (std::fgets(line.data(), line.size(), pipe)) text += line.data();
  const int status = ::pclose(pipe);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (status != 0 || text.substr(0, 64) != digest)
    throw std::runtime_error("dd/sha256sum failed: " + text);
  return ms;
}

void print_row(const char* what, const std::vector<double>& v) {
  std::printf("%-44s median %8.1f ms  (min %.1f, max %.1f)\n", what, median(v),
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const fs::path work =
      fs::canonical(base) / ("veltaro-page-save-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  std::vector<double> commit, dd, ipc_only;
  try {
    GuiSession::init_process();
    auto dialogs = std::make_shared<FakeFileDialogs>();
    auto builder = teacher::make_builder();
    builder.manage<shell::FileDialogs>(dialogs);
    auto app = builder.build(teacher::build_app_context(teacher::asset_table()));
    if (!app) throw std::runtime_error(app.error());
    GuiSession page(*app);
    if (!page.wait_loaded()) throw std::runtime_error("the page did not load");

    const Json made = page.value(kPrepare, 120s);
    const std::string digest = made["digest"];

    auto commit_round = [&](const fs::path& target) {
      dialogs->script(FakeFileDialogs::Reply::path(target));
      std::string body = kCommitRound;
      body.replace(body.find("@NAME@"), 6, target.filename().string());
      const Json r = page.value(body, 120s);
      const Json& receipt = r["receipt"];
      if (receipt["status"] != "saved" || receipt["byteLength"] != kDocumentBytes ||
          receipt["sha256"] != digest)
        throw std::runtime_error("unexpected receipt: " + receipt.dump());
      if (fs::file_size(target) != kDocumentBytes)
        throw std::runtime_error("the saved file has another size");
      return r["ms"].get<double>();
    };
    auto ipc_round = [&] {
      const Json r = page.value(kIpcOnlyRound, 120s);
      if (!r["refused"].is_string())
        throw std::runtime_error("the call for no operation was not refused");
      return r["ms"].get<double>();
    };

    // The first commit (untimed, it warms the caches) also leaves the bytes
    // dd copies: exactly what the page saved.
    const fs::path src = work / "source.csv";
    commit_round(src);
    shell_round(src, work / "warm-dd.csv", digest);
    fs::remove(work / "warm-dd.csv");
    ipc_round();

    for (int i = 0; i < rounds; ++i) {
      const fs::path target = work / ("commit-" + std::to_string(i) + ".csv");
      const fs::path out = work / ("dd-" + std::to_string(i) + ".csv");
      // Alternate which goes first, so neither always meets a busier disk.
      if (i % 2 == 0) {
        commit.push_back(commit_round(target));
        dd.push_back(shell_round(src, out, digest));
      } else {
        dd.push_back(shell_round(src, out, digest));
        commit.push_back(commit_round(target));
      }
      fs::remove(target);
      fs::remove(out);
      ipc_only.push_back(ipc_round());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "commit_save_page_bench: %s\n", e.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);

  std::printf("folder: %s, document: %zu bytes (Base64 %zu characters), rounds: %d\n", base.c_str(),
              kDocumentBytes, (kDocumentBytes + 2) / 3 * 4, rounds);
  print_row("native_commit_save from the page", commit);
  print_row("dd conv=fsync + sha256sum", dd);
  print_row("same IPC call, refused after argument read", ipc_only);
  std::printf("ratio page commit / dd: %.2f\n", median(commit) / median(dd));
  std::printf("ratio (page commit - IPC-only call) / dd: %.2f\n",
              (median(commit) - median(ipc_only)) / median(dd));
  return 0;
}
